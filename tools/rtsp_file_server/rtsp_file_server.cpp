// Serves an H.264 file, looped at its frame rate, through a ring and the RTSP
// server module, as the camera does: rtsp://host:port/stream_chn0.h264.
//
//   rtsp_file_server FILE [--port N] [--fps N] [--name NAME]
//
// --port sets PELMORA_RTSP_PORT (default: the setting, else 554).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "h264_file_reader.h"
#include "rtsp_server_handle.h"
#include "sdk_cmd.h"

namespace {

volatile sig_atomic_t s_quit = 0;
// Borrowed pointer to the writer that lives in main(), since the key-frame callback is a plain
// function.
H264RingWriter *s_writer = nullptr;

void on_signal(int) { s_quit = 1; }

// Only sets a flag in the writer; the writer's thread acts on it at its next frame, so the caller
// does not wait.
int32_t on_key_frame_request(uint32_t, void *)
{
    if (s_writer != nullptr) s_writer->requestKeyFrame();
    return 0;
}

int usage()
{
    fprintf(stderr, "usage: rtsp_file_server FILE [--port N] [--fps N] [--name NAME]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return usage();
    const char *path = argv[1];
    int fps = 30;
    std::string name = "stream_chn0.h264";
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            setenv("PELMORA_RTSP_PORT", argv[++i], 1);
        } else if (strcmp(argv[i], "--fps") == 0 && i + 1 < argc) {
            fps = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = argv[++i];
        } else {
            return usage();
        }
    }
    // atoi() gives 0 for text without a number, which the lower limit turns into the usage
    // message.
    if (fps < 2 || fps > 240 || name.empty() || name.size() >= 128) return usage();

    std::vector<h264_access_unit_t> units;
    if (!h264_file_load(path, &units)) {
        fprintf(stderr, "%s: no H.264 access units\n", path);
        return 1;
    }
    size_t largest = 0;
    for (const h264_access_unit_t &unit : units) largest = std::max(largest, unit.data.size());
    // Room for eight of the largest units, but at least 4 MiB: a largest unit of 100,000 bytes
    // gives 4,194,304, one of 1,000,000 gives 8,000,000.
    uint32_t ring_size = static_cast<uint32_t>(std::max<size_t>(4u << 20, largest * 8));

    // The ring name must equal param.shm_name below, and the size param.stream_buf_size, as both
    // sides open the same ring; only the ids differ. The writer gets a copy of the units.
    H264RingWriter writer(units, "cam_id_h264_chn0", "name_h264_chn0", static_cast<uint32_t>(fps),
                          ring_size, 0, 0);
    s_writer = &writer;
    rtspserver_cmd_register();
    // Registered before the server is set up, so that the handler is in place when the first
    // client asks for a key frame.
    sdk_cmd_register(SDK_CMD_CAMERA_VENC_REQUEST_IDR, on_key_frame_request, 1);

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_PREPARE, nullptr);
    rtspserver_param_t param = {};
    rtspserver_param_init(&param);
    snprintf(param.stream_name, sizeof(param.stream_name), "%s", name.c_str());
    snprintf(param.shm_id, sizeof(param.shm_id), "rtsp_id_h264_chn0");
    snprintf(param.shm_name, sizeof(param.shm_name), "name_h264_chn0");
    param.frame_rate = fps;
    param.stream_buf_size = static_cast<int32_t>(ring_size);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_ADD_SMS, &param);
    // A bound port of 0 is taken as the sign that the setup above did not end in a listening
    // server.
    if (rtsp_server_bound_port() == 0) {
        fprintf(stderr, "the RTSP server is not listening\n");
        sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
        return 1;
    }
    printf("rtsp://127.0.0.1:%d/%s\n", rtsp_server_bound_port(), name.c_str());
    // Output to a pipe or file is buffered in full, and the process now runs on until a signal;
    // without the flush a script waiting for the address would not see it.
    fflush(stdout);
    if (!writer.start()) {
        fprintf(stderr, "cannot open the ring\n");
        return 1;
    }

    while (!s_quit) pause();

    // The source of frames stops first, then the server is taken down in the reverse order of its
    // setup. s_writer is cleared last, when requests are no longer expected.
    writer.stop();
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
    s_writer = nullptr;
    return 0;
}
