#include "onvif_state.h"

#include <string.h>

#include "camera_handle.h"
#include "rtsp_server_handle.h"
#include "sdk_cmd.h"
#include "setting.h"
#include "websocket_msg.h"
#include "zq_venc.h"

namespace {

int32_t read_alone(void *user) {
    auto *out = static_cast<onvif_state *>(user);
    *out = onvif_state();
    char chip[16] = {};
    if (sdk_cmd_impl(SDK_CMD_CAMERA_GET_CHIP_TYPE, chip) >= 0) {
        chip[sizeof chip - 1] = '\0';
        out->chip = chip;
    }
    uint32_t sensors = 0;
    sdk_cmd_impl(SDK_CMD_CAMERA_GET_SENSOR_LIST, &sensors);
    out->sensors = sensors;
    // The RTSP server starts with the first published stream, under this lock.
    const int32_t bound = rtsp_server_bound_port();
    out->rtsp_port = bound > 0 ? bound : setting_int("PELMORA_RTSP_PORT", 554, 1, 65535);
    if (g_camera_handle == nullptr) return 0;
    out->solution_id = static_cast<int32_t>(g_camera_handle->solution_id);
    uint32_t mask = 0;
    if (sdk_cmd_impl(SDK_CMD_CAMERA_VENC_CHNS_STATUS_GET, &mask) < 0) return 0;
    for (uint32_t chn = 0; chn < 32; ++chn) {
        if ((mask & (1u << chn)) == 0) continue;
        zq_venc_chn_info_param_t info = {};
        info.channle = chn;
        if (sdk_cmd_impl(SDK_CMD_CAMERA_VENC_CHN_PARAM_GET, &info) < 0 || info.status != 1) continue;
        // RTSP publishes H.264 under stream_chn<N>.h264; media ver10 has no H.265.
        if (info.type != 96) continue;
        onvif_channel channel;
        channel.chn = chn;
        channel.type = info.type;
        channel.width = info.width;
        channel.height = info.height;
        channel.frame_rate = info.frame_rate;
        channel.bit_rate = info.bit_rate;
        channel.gop = info.gop;
        channel.h264_profile = info.h264_profile;
        channel.stream_buf_size = info.stream_buf_size;
        out->channels.push_back(channel);
    }
    return 0;
}

}  // namespace

void onvif_state_read(onvif_state *out) { websocket_msg_run_alone(read_alone, out); }

bool onvif_state_channel(const onvif_state &state, uint32_t chn, onvif_channel *out) {
    for (const onvif_channel &channel : state.channels) {
        if (channel.chn == chn) {
            *out = channel;
            return true;
        }
    }
    return false;
}

const char *onvif_state_solution_name(int32_t solution_id) {
    switch (solution_id) {
    case 0: return "IP camera";
    case 1: return "USB camera";
    case 2: return "video box";
    default: return "no solution";
    }
}

const char *onvif_state_version() { return "pelmora camera build time:" __DATE__ " " __TIME__; }
