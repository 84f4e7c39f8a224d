// The camera as the ONVIF services describe it, read from the running
// camera on every request (never from a copy of the configuration file), so
// that a restart of the solution shows at once.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct onvif_channel {
    uint32_t chn = 0;
    uint32_t type = 0;  // encoder payload type, 96 H.264
    uint32_t width = 0;
    uint32_t height = 0;
    float frame_rate = 0;
    uint32_t bit_rate = 0;  // kbit/s
    uint32_t gop = 0;
    uint32_t h264_profile = 0;
    uint32_t stream_buf_size = 0;
};

struct onvif_state {
    int32_t solution_id = -1;             // -1: no solution runs
    std::vector<onvif_channel> channels;  // H.264 channels only: what RTSP publishes
    uint32_t sensors = 0;
    std::string chip;
    int rtsp_port = 0;  // the RTSP port in force
};

constexpr int32_t ONVIF_SOLUTION_USB_CAMERA = 1;

// What the camera runs right now; taken while no page request runs.
void onvif_state_read(onvif_state *out);
// One channel of the running solution, false when it has none such.
bool onvif_state_channel(const onvif_state &state, uint32_t chn, onvif_channel *out);
const char *onvif_state_solution_name(int32_t solution_id);
// Build identification, as the page shows it.
const char *onvif_state_version();
