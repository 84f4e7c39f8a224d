// pelmora_camera: brings up the command bus, the RTSP server and the WebSocket
// server, then the web page drives the camera. Lives until SIGINT or SIGTERM.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

#include "auth_file.h"
#include "board_io.h"
#include "log_ctrl.h"
#include "onvif_server.h"
#include "rtsp_server_handle.h"
#include "sdk_cmd.h"
#include "setting.h"
#include "websocket_msg.h"
#include "websocket_server.h"
#include "zq_cfg.h"
#include "zq_dlu_predict.h"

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

constexpr char kModelFolder[] = "../model_zoom/";

// Below this many descriptors a few hundred players and pages take them all.
constexpr rlim_t kLowDescriptorLimit = 4096;

// Every player, page and stream costs descriptors: the soft limit goes up to
// the hard one, and a limit that stays low is said at start-up.
void raise_descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t was = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            ZQ_LOGW("descriptor limit stays at %llu: %s", (unsigned long long)was, strerror(errno));
            limit.rlim_cur = was;
        }
    }
    if (limit.rlim_cur < kLowDescriptorLimit) {
        ZQ_LOGW("descriptor limit %llu is low: players and pages past it are refused (raise the hard limit, "
                "ulimit -Hn)",
                (unsigned long long)limit.rlim_cur);
    } else {
        ZQ_LOGI("descriptor limit %llu", (unsigned long long)limit.rlim_cur);
    }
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

// false when a step failed; every step runs all the same.
bool run(const Step *steps, size_t count) {
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
        int32_t result = sdk_cmd_impl(steps[i].command, nullptr);
        if (result < 0) {
            ZQ_LOGW("%s: %d", steps[i].what, result);
            ok = false;
        }
    }
    return ok;
}

// The first algorithm the configured solution runs, 0 for none.
int32_t configured_algorithm(const zq_config_t &cfg) {
    switch (cfg.solution_id) {
    case 0:
        for (int32_t i = 0; i < cfg.ipc_solution.pipeline_num && i < 2; ++i) {
            if (cfg.ipc_solution.pipelines[i].alog_id != 0) return cfg.ipc_solution.pipelines[i].alog_id;
        }
        return 0;
    case 1: return cfg.usb_cam_solution.pipeline.alog_id;
    case 2: return cfg.box_solution.alog_id;
    default: return 0;
    }
}

// What the program cannot run without, checked before anything starts; the
// reason goes to the console.
bool start_up_files_ok() {
    std::string refused;
    if (auth_file_init(&refused) != 0) {
        printf("pelmora_camera cannot start: %s\n", refused.c_str());
        return false;
    }
    char why[512];
    if (zq_board_check(why, sizeof why) != 0) {
        printf("pelmora_camera cannot start: %s\n", why);
        return false;
    }
    int32_t algorithm = configured_algorithm(g_zq_config);
    if (algorithm == 0) return true;
    DIR *models = opendir(kModelFolder);
    if (models == nullptr) {
        printf(
            "pelmora_camera cannot start: model folder %s cannot be read (%s); the configured solution "
            "runs algorithm %d\n",
            kModelFolder, strerror(errno), algorithm);
        return false;
    }
    closedir(models);
    const char *model = zq_dlu_model_file(algorithm);
    FILE *file = model != nullptr ? fopen(model, "rb") : nullptr;
    if (model != nullptr && file == nullptr) {
        printf(
            "pelmora_camera cannot start: model file %s cannot be read (%s); the configured solution "
            "runs algorithm %d\n",
            model, strerror(errno), algorithm);
        return false;
    }
    if (file != nullptr) fclose(file);
    return true;
}

}  // namespace

int main() {
    start_logging();
    raise_descriptor_limit();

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

    if (!start_up_files_ok()) {
        fflush(stdout);
        return 1;
    }

    sdk_globle_prerare();
    // A port that cannot be bound ends the program: running on without its
    // server would only look as if it worked.
    bool started = run(kStartup, sizeof kStartup / sizeof kStartup[0]);
    if (started) {
        // Run the configured solution at once, as the page's start message
        // would, so that the RTSP streams exist without a page; a page may
        // start it anew.
        char *config = zq_cfg_obj2string();
        if (config == nullptr || websocket_msg_start_app(config) != 0) {
            ZQ_LOGW("the configured solution did not start; waiting for the page");
        }
        free(config);
        started = rtsp_server_listen_failed() == 0;
    }
    if (!started) {
        printf("pelmora_camera cannot start: a server cannot listen (see above)\n");
        fflush(stdout);
        run(kShutdown, sizeof kShutdown / sizeof kShutdown[0]);
        return 1;
    }
    // Recorders reach the camera through the web server; without the socket
    // the camera still serves the page and RTSP.
    if (onvif_server_start() != 0) ZQ_LOGW("ONVIF services not started");
    ZQ_LOGI("pelmora_camera running; SIGINT or SIGTERM stops it");

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    ZQ_LOGI("signal %d (%s): shutting down", signal_number, strsignal(signal_number));
    // First: a recorder's restart request must not run while the camera is taken down.
    onvif_server_stop();
    run(kShutdown, sizeof kShutdown / sizeof kShutdown[0]);
    ZQ_LOGI("stopped");
    return 0;
}
