// pelmora_camera: brings up the command bus, the RTSP server and the WebSocket
// server, then the web page drives the camera. Lives until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log_ctrl.h"
#include "sdk_cmd.h"
#include "setting.h"
#include "websocket_msg.h"
#include "websocket_server.h"
#include "zq_cfg.h"

namespace {

void start_logging() {
    const int32_t level = setting_int("PELMORA_LOG_LEVEL", LOG_LEVEL_INFO, LOG_LEVEL_ERROR, LOG_LEVEL_TRACE);
    const char *file = getenv("PELMORA_LOG_FILE");
    if (file != nullptr && *file != '\0') {
        if (log_ctrl_instance_create(file, level, 1) != nullptr) return;
        fprintf(stderr, "log file %s cannot be opened, logging to the console only\n", file);
    }
    log_ctrl_level_set(nullptr, level);
}

struct Step {
    const char *what;
    uint32_t command;
};

// Start-up, in this order; shutdown runs the teardown table below.
const Step kStartup[] = {
    {"RTSP server init", SDK_CMD_RTSP_SERVER_INIT},
    {"RTSP server prepare", SDK_CMD_RTSP_SERVER_PREPARE},
    {"WebSocket server init", SDK_CMD_WEBSOCKET_INIT},
    {"WebSocket server start", SDK_CMD_WEBSOCKET_START},
};

// The modules in the reverse order of their registration (camera, RTSP,
// WebSocket). The WebSocket server goes first: its page threads are the ones
// that drive the camera and the RTSP sessions, and uninit waits for them, so
// nothing else changes the camera while it is torn down.
const Step kShutdown[] = {
    {"WebSocket server stop", SDK_CMD_WEBSOCKET_STOP},
    {"WebSocket server uninit", SDK_CMD_WEBSOCKET_UNINIT},
    {"RTSP sessions withdraw", SDK_CMD_RTSP_SERVER_DEL_ALL_SMS},
    {"RTSP server stop", SDK_CMD_RTSP_SERVER_STOP},
    {"RTSP server uninit", SDK_CMD_RTSP_SERVER_UNINIT},
    {"camera stop", SDK_CMD_CAMERA_STOP},
    {"camera uninit", SDK_CMD_CAMERA_UNINIT},
};

void run(const Step *steps, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int32_t result = sdk_cmd_impl(steps[i].command, nullptr);
        if (result < 0) ZQ_LOGW("%s: %d", steps[i].what, result);
    }
}

}  // namespace

int main() {
    start_logging();

    // SIGINT and SIGTERM are taken by sigwait below; every thread started
    // from here on inherits the blocked mask, so none of them is interrupted.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A page that goes away mid-send must not end the process.
    signal(SIGPIPE, sigint_handler);

    // The configuration is read once, before the page's first start message
    // merges its text into it (a later first read would replace that text).
    zq_cfg_load();
    g_zq_cfg_is_load = 1;

    sdk_globle_prerare();
    run(kStartup, sizeof kStartup / sizeof kStartup[0]);
    // Run the configured solution at once, as the page's start message would,
    // so that the RTSP streams exist without a page; a page may start it anew.
    char *config = zq_cfg_obj2string();
    if (config == nullptr || websocket_msg_start_app(config) != 0) {
        ZQ_LOGW("the configured solution did not start; waiting for the page");
    }
    free(config);
    ZQ_LOGI("pelmora_camera running; SIGINT or SIGTERM stops it");

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    ZQ_LOGI("signal %d (%s): shutting down", signal_number, strsignal(signal_number));
    run(kShutdown, sizeof kShutdown / sizeof kShutdown[0]);
    ZQ_LOGI("stopped");
    return 0;
}
