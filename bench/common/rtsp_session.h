// The RTSP module's session of the benchmarks: stream_chn0.h264 on the chn0 ring.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <optional>

#include "rtsp_server_handle.h"
#include "sdk_cmd.h"

namespace sim_bench {

// Publishes stream_chn0.h264 from the ring name_h264_chn0 on the RTSP module
// (initialised and prepared); without frame_rate the module's default holds.
inline void add_chn0_session(int32_t stream_buf_size, std::optional<int32_t> frame_rate = std::nullopt) {
    rtspserver_param_t param = {};
    rtspserver_param_init(&param);
    snprintf(param.stream_name, sizeof(param.stream_name), "stream_chn0.h264");
    snprintf(param.shm_id, sizeof(param.shm_id), "rtsp_id_h264_chn0");
    snprintf(param.shm_name, sizeof(param.shm_name), "name_h264_chn0");
    if (frame_rate) param.frame_rate = *frame_rate;
    param.stream_buf_size = stream_buf_size;
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_ADD_SMS, &param);
}

}  // namespace sim_bench
