// Command table and handler of the RTSP server module (ids 69 to 78).
#include <stdint.h>

#include "log_ctrl.h"
#include "rtsp_server_handle.h"
#include "sdk_cmd.h"

// All rows lead to the same handler, which tells the commands apart by id. A new command needs a
// row here and a case in rtspserver_cmd_impl.
static const sdk_cmd_entry cmd_reg[] = {
    {SDK_CMD_RTSP_SERVER_INIT, rtspserver_cmd_impl, 1},
    {SDK_CMD_RTSP_SERVER_UNINIT, rtspserver_cmd_impl, 1},
    {SDK_CMD_RTSP_SERVER_START, rtspserver_cmd_impl, 1},
    {SDK_CMD_RTSP_SERVER_STOP, rtspserver_cmd_impl, 1},
    {SDK_CMD_RTSP_SERVER_PREPARE, rtspserver_cmd_impl, 1},
    {SDK_CMD_RTSP_SERVER_STATE_GET, rtspserver_cmd_impl, 1},
    {SDK_CMD_RTSP_SERVER_PARAM_GET, rtspserver_cmd_impl, 1},
    {SDK_CMD_RTSP_SERVER_PARAM_SET, rtspserver_cmd_impl, 1},
    {SDK_CMD_RTSP_SERVER_ADD_SMS, rtspserver_cmd_impl, 1},
    {SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, rtspserver_cmd_impl, 1},
};

int32_t rtspserver_cmd_register(void)
{
    for (const sdk_cmd_entry &row : cmd_reg) {
        sdk_cmd_register(row.id, row.handler, row.enable);
    }
    return 0;
}

int32_t rtspserver_cmd_impl(uint32_t id, void *payload)
{
    // Get, set and add all pass this size along with the untyped payload, so the payload of each
    // must be a whole rtspserver_param_t.
    const int32_t record_size = static_cast<int32_t>(sizeof(rtspserver_param_t));
    switch (id) {
    case SDK_CMD_RTSP_SERVER_INIT: return rtsp_server_init();
    case SDK_CMD_RTSP_SERVER_UNINIT: return rtsp_server_uninit();
    case SDK_CMD_RTSP_SERVER_START: return rtsp_server_start();
    case SDK_CMD_RTSP_SERVER_STOP: return rtsp_server_stop();
    case SDK_CMD_RTSP_SERVER_PREPARE: return rtsp_server_prepare();
    // A null payload is tolerated here: nothing is written and the result is still 0.
    case SDK_CMD_RTSP_SERVER_STATE_GET:
        if (payload != nullptr) {
            *static_cast<uint32_t *>(payload) = static_cast<uint32_t>(rtsp_server_param_state_get());
        }
        return 0;
    case SDK_CMD_RTSP_SERVER_PARAM_GET: return rtsp_server_param_get(payload, record_size);
    case SDK_CMD_RTSP_SERVER_PARAM_SET: return rtsp_server_param_set(payload, record_size);
    case SDK_CMD_RTSP_SERVER_ADD_SMS: return rtsp_server_add_sms(payload, record_size);
    // Needs no payload, so the shutdown table in main can send it with null.
    case SDK_CMD_RTSP_SERVER_DEL_ALL_SMS:
        rtsp_server_del_all_sms();
        return 0;
    // An unknown id is only logged. The result is 0, not the -1 that camera_cmd_impl gives, so a
    // caller cannot tell it from success.
    default:
        ZQ_LOGE("unknow cmd:%d", static_cast<int32_t>(id));
        return 0;
    }
}
