// The numbered command bus: every cross-module request is sdk_cmd_impl(id, payload).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Length of the registry array, so valid ids run from 0 to 172. The last id below is 172; adding a
// higher one means raising this too, or registration and dispatch both return -1.
#define SDK_CMD_MAX 173

// Runs on the thread that calls sdk_cmd_impl, and its result goes back to that caller. The payload
// is an untyped pointer passed through unchanged, so caller and handler must agree on its type for
// each id.
typedef int32_t (*sdk_cmd_handler_t)(uint32_t id, void *payload);

typedef struct sdk_cmd_entry_s {
    uint32_t id;
    sdk_cmd_handler_t handler;
    // Dispatch needs exactly 1 here; a value such as 2 is refused just like 0.
    int32_t enable;
} sdk_cmd_entry;

// The values index the registry directly. Ids in the gaps, such as 43 to 68, pass the range check
// but return -1 unless a handler is registered for them.
enum sdk_cmd_id {
    // Camera module (camera handle).
    SDK_CMD_CAMERA_PARAM44_GET = 0,
    SDK_CMD_CAMERA_PARAM45_GET = 1,
    SDK_CMD_CAMERA_PARAM46_GET = 2,
    SDK_CMD_CAMERA_PARAM47_GET = 3,
    SDK_CMD_CAMERA_INIT = 4,
    SDK_CMD_CAMERA_UNINIT = 5,
    SDK_CMD_CAMERA_START = 6,
    SDK_CMD_CAMERA_STOP = 7,
    SDK_CMD_CAMERA_RESERVED_8 = 8,
    SDK_CMD_CAMERA_RESERVED_9 = 9,
    SDK_CMD_CAMERA_PARAM20_SET = 10,
    SDK_CMD_CAMERA_RESERVED_11 = 11,
    SDK_CMD_CAMERA_PARAM18_GET = 12,
    SDK_CMD_CAMERA_PARAM34_GET = 13,
    SDK_CMD_CAMERA_PARAM34_SET = 14,
    SDK_CMD_CAMERA_PARAM36_SET = 15,
    SDK_CMD_CAMERA_PARAM37_SET = 16,
    SDK_CMD_CAMERA_PARAM15_GET = 17,
    SDK_CMD_CAMERA_PARAM15_SET = 18,
    SDK_CMD_CAMERA_VENC_REQUEST_IDR = 19,
    SDK_CMD_CAMERA_PARAM33_SET = 20,
    SDK_CMD_CAMERA_RESERVED_21 = 21,
    SDK_CMD_CAMERA_VENC_CHN_PARAM_GET = 22,
    SDK_CMD_CAMERA_VENC_CHNS_STATUS_GET = 23,
    SDK_CMD_CAMERA_PARAM17_GET = 24,
    SDK_CMD_CAMERA_PARAM40_SET = 25,
    SDK_CMD_CAMERA_PARAM41_GET = 26,
    SDK_CMD_CAMERA_PARAM42_GET = 27,
    SDK_CMD_CAMERA_PARAM43_SET = 28,
    SDK_CMD_CAMERA_PARAM5_SET = 29,
    SDK_CMD_CAMERA_PARAM7_SET = 30,
    SDK_CMD_CAMERA_SNAP_RAW = 31,
    SDK_CMD_CAMERA_SNAP_YUV = 32,
    SDK_CMD_CAMERA_SNAP_JPEG = 33,
    SDK_CMD_CAMERA_PARAM54_SET = 34,
    SDK_CMD_CAMERA_PARAM55_SET = 35,
    SDK_CMD_CAMERA_GET_CHIP_TYPE = 36,
    SDK_CMD_CAMERA_SET_BITRATE = 37,
    SDK_CMD_CAMERA_GET_SENSOR_LIST = 38,
    SDK_CMD_CAMERA_GET_SOLUTION_CONFIG = 39,
    SDK_CMD_CAMERA_SET_SOLUTION_CONFIG = 40,
    SDK_CMD_CAMERA_SAVE_SOLUTION_CONFIG = 41,
    SDK_CMD_CAMERA_RECOVERY_SOLUTION_CONFIG = 42,

    // RTSP-server module.
    SDK_CMD_RTSP_SERVER_INIT = 69,
    SDK_CMD_RTSP_SERVER_UNINIT = 70,
    SDK_CMD_RTSP_SERVER_START = 71,
    SDK_CMD_RTSP_SERVER_STOP = 72,
    SDK_CMD_RTSP_SERVER_PREPARE = 73,
    SDK_CMD_RTSP_SERVER_STATE_GET = 74,
    SDK_CMD_RTSP_SERVER_PARAM_GET = 75,
    SDK_CMD_RTSP_SERVER_PARAM_SET = 76,
    SDK_CMD_RTSP_SERVER_ADD_SMS = 77,
    SDK_CMD_RTSP_SERVER_DEL_ALL_SMS = 78,

    // WebSocket module.
    SDK_CMD_WEBSOCKET_INIT = 165,
    SDK_CMD_WEBSOCKET_UNINIT = 166,
    SDK_CMD_WEBSOCKET_START = 167,
    SDK_CMD_WEBSOCKET_STOP = 168,
    SDK_CMD_WEBSOCKET_RESERVED_169 = 169,
    SDK_CMD_WEBSOCKET_RESERVED_170 = 170,
    SDK_CMD_WEBSOCKET_UPLOAD_FILE = 171,
    SDK_CMD_WEBSOCKET_SEND_MESSAGE = 172,
};

// Registering an id again replaces its handler and enable value. A null handler is accepted with
// 0, but dispatching that id then gives -1.
int32_t sdk_cmd_register(uint32_t id, sdk_cmd_handler_t handler, int32_t enable);
int32_t sdk_cmd_unregister(uint32_t id);
// Returns -1 for an id out of range, disabled or without a handler; a handler's own -1 looks the
// same to the caller.
int32_t sdk_cmd_impl(uint32_t id, void *payload);

// Copies the three module tables into the registry (camera, RTSP server, WebSocket).
int32_t sdk_globle_prerare(void);

// Each module's register function and handler live with the module.
int32_t camera_cmd_register(void);
int32_t camera_cmd_impl(uint32_t id, void *payload);
int32_t rtspserver_cmd_register(void);
int32_t rtspserver_cmd_impl(uint32_t id, void *payload);
int32_t websocket_cmd_register(void);
int32_t websocket_cmd_impl(uint32_t id, void *payload);

#ifdef __cplusplus
}
#endif
