// What a new player waits for and what it reads the rate from, on the whole
// camera in this process (the page's start message, the camera's commands,
// the RTSP module) and, in the same run, on the plain engine fed live by a
// thread with a 1080p file of one key frame a second:
//  - connect to the end of the first IDR frame, for 10 joiners one after
//    another, each alone or beside a client that plays throughout (joiners
//    700-1100 ms apart, so that each asks the encoder anew and they meet the
//    group of pictures at different points);
//  - RTP time steps over 10 s: how many are off the frame length by > 1 %.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_run_folder.h"
#include "../common/rtsp_engine.h"
#include "h264_file_reader.h"
#include "mono_clock.h"
#include "rtsp_server_handle.h"
#include "rtsp_test_client.h"
#include "sdk_cmd.h"
#include "test_program.h"
#include "websocket_msg.h"
#include "zq_cfg.h"
#include "zq_sim.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kJoiners = 10;
constexpr int kJoinGapMs = 700;
constexpr int kStepSeconds = 10;

sim_bench::RunFolder &run_folder() {
    static sim_bench::RunFolder *folder = new sim_bench::RunFolder("/tmp/pelmora_join_bench_XXXXXX");
    return *folder;
}

using sim_bench::QuietStdout;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds from connect to the end of the first frame with an IDR slice; -1 when none came.
double join_ms(int port, const std::string &url) {
    const int64_t start = mono_clock_us();
    RtspTestClient client;
    if (!client.startPlaying(port, url)) return -1;
    while (mono_clock_us() - start < 5000000) {
        rtp_stats_t frame = client.readRtp(1000, 1);
        if (frame.frames == 1 && frame.frames_before_first_idr == 0) return (frame.first_frame_us - start) / 1000.0;
    }
    return -1;
}

// A client that plays throughout on a thread of its own.
class Player {
public:
    bool start(int port, const std::string &url) {
        if (!fClient.startPlaying(port, url)) return false;
        fRun = true;
        fThread = std::thread([this] {
            while (fRun) fClient.readRtp(100);
        });
        return true;
    }
    ~Player() {
        fRun = false;
        if (fThread.joinable()) fThread.join();
    }

private:
    RtspTestClient fClient;
    std::atomic<bool> fRun{false};
    std::thread fThread;
};

void measure_joiners(benchmark::State &state, int port, const std::string &url) {
    const bool beside = state.range(0) != 0;
    Player player;
    if (beside && !player.start(port, url)) {
        state.SkipWithError("the playing client did not play");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kJoinGapMs));
    std::vector<double> waits;
    int failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kJoiners; i++) {
            double ms = join_ms(port, url);
            fprintf(stderr, "joiner %d: %.1f ms\n", i, ms);
            if (ms < 0)
                failed++;
            else
                waits.push_back(ms);
            // Spread over a group of pictures, so that the joiners meet the
            // stream at different points of it.
            std::this_thread::sleep_for(std::chrono::milliseconds(kJoinGapMs + (i * 137) % 400));
        }
    }
    state.counters["median_ms"] = median(waits);
    state.counters["max_ms"] = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
    state.counters["min_ms"] = waits.empty() ? 0 : *std::min_element(waits.begin(), waits.end());
    state.counters["failed"] = failed;
}

void measure_steps(benchmark::State &state, int port, const std::string &url, uint32_t nominal) {
    for (auto _ : state) {
        RtspTestClient client;
        if (!client.startPlaying(port, url)) {
            state.SkipWithError("no stream");
            return;
        }
        rtp_stats_t stats = client.readRtp(kStepSeconds * 1000);
        int off = 0, equal = 0;
        uint32_t low = UINT32_MAX, high = 0;
        for (size_t i = 1; i < stats.frame_rtp_times.size(); i++) {
            uint32_t step = stats.frame_rtp_times[i] - stats.frame_rtp_times[i - 1];
            if (step == 0) equal++;
            if (step * 100 < nominal * 99 || step * 100 > nominal * 101) off++;
            low = std::min(low, step);
            high = std::max(high, step);
        }
        state.counters["steps"] = double(stats.frame_rtp_times.size() > 0 ? stats.frame_rtp_times.size() - 1 : 0);
        state.counters["off_by_1pct"] = off;
        state.counters["shared_timestamps"] = equal;
        state.counters["min_step"] = low == UINT32_MAX ? 0 : low;
        state.counters["max_step"] = high;
    }
}

// ---- the camera, started as the page starts it

enum class Camera { Ipc, Box };

struct RunningCamera {
    int port = 0;
    bool up = false;
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/stream_chn0.h264"; }
};

RunningCamera start_camera(Camera which) {
    RunningCamera camera;
    if (run_folder().root.empty()) return camera;
    camera.port = test_support::free_port();
    setenv("PELMORA_RTSP_PORT", std::to_string(camera.port).c_str(), 1);
    setenv("PELMORA_RTP_PORT_BASE", "43000", 1);
    zq_sim_reset();
    // The configuration file as the page saves it: the camera handle reads it on its first start.
    zq_cfg_load_default_config();
    if (which == Camera::Ipc) {
        g_zq_config.solution_id = 0;
        g_zq_config.ipc_solution.pipeline_num = 1;
        snprintf(g_zq_config.ipc_solution.pipelines[0].sensor_name, 32, "F37");
        g_zq_config.ipc_solution.pipelines[0].venc_bitrate = 4096;
    } else {
        g_zq_config.solution_id = 2;
        g_zq_config.box_solution = {1, 8192, 3};
    }
    zq_cfg_save();
    sdk_globle_prerare();
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_PREPARE, nullptr);
    camera.up = websocket_msg_start_app(which == Camera::Ipc ? "{\"solution_id\":0}" : "{\"solution_id\":2}") == 0;
    // The encoder settles, and the first DESCRIBE learns the parameter sets.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return camera;
}

void stop_camera() {
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    sdk_cmd_impl(SDK_CMD_CAMERA_STOP, nullptr);
    sdk_cmd_impl(SDK_CMD_CAMERA_UNINIT, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
    zq_sim_reset();
}

void on_camera(benchmark::State &state, Camera which, const std::function<void(int, const std::string &)> &work) {
    RunningCamera camera;
    {
        QuietStdout quiet((run_folder().root / "camera.txt").string());
        camera = start_camera(which);
    }
    if (!camera.up) {
        state.SkipWithError("the camera did not start");
        stop_camera();
        return;
    }
    work(camera.port, camera.url());
    QuietStdout quiet((run_folder().root / "camera_stop.txt").string());
    stop_camera();
}

void BM_IpcCameraJoiners(benchmark::State &state) {
    on_camera(state, Camera::Ipc, [&](int port, const std::string &url) { measure_joiners(state, port, url); });
}
void BM_BoxJoiners(benchmark::State &state) {
    on_camera(state, Camera::Box, [&](int port, const std::string &url) { measure_joiners(state, port, url); });
}
void BM_IpcCameraRtpSteps(benchmark::State &state) {
    on_camera(state, Camera::Ipc, [&](int port, const std::string &url) { measure_steps(state, port, url, 3000); });
}
void BM_BoxRtpSteps(benchmark::State &state) {
    on_camera(state, Camera::Box, [&](int port, const std::string &url) { measure_steps(state, port, url, 3000); });
}

// ---- the plain engine fed live by a thread

std::string baseline_file() {
    std::string folder = "/tmp/pelmora_join_bench_files";
    std::string path = folder + "/1080p_gop30.h264";
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && info.st_size > 0) return path;
    mkdir(folder.c_str(), 0755);
    std::string command =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -c:v libx264 "
        "-preset ultrafast -pix_fmt yuv420p -threads 1 -bf 0 -g 30 -b:v 4M '" +
        path + "'";
    return system(command.c_str()) == 0 ? path : "";
}

// A live feed: the thread runs on its own 30 Hz schedule whether or not a
// media takes its frames, as a camera's encoder does.
struct PlainFeed {
    std::vector<h264_access_unit_t> units;
    std::atomic<bool> run{false};
    std::thread thread;
    std::mutex lock;
    GstElement *appsrc = nullptr;

    void start() {
        run = true;
        thread = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            size_t index = 0;
            while (run) {
                next += std::chrono::microseconds(1000000 / 30);
                std::this_thread::sleep_until(next);
                const h264_access_unit_t &unit = units[index];
                index = (index + 1) % units.size();
                std::lock_guard<std::mutex> guard(lock);
                if (appsrc == nullptr) continue;
                gst_app_src_push_buffer(GST_APP_SRC(appsrc), gst_buffer_new_memdup(unit.data.data(), unit.data.size()));
            }
        });
    }
    void feed(GstElement *element) {
        std::lock_guard<std::mutex> guard(lock);
        if (appsrc != nullptr) gst_object_unref(appsrc);
        appsrc = element != nullptr ? GST_ELEMENT(gst_object_ref(element)) : nullptr;
    }
    void stop() {
        run = false;
        if (thread.joinable()) thread.join();
        feed(nullptr);
    }
};

void on_plain_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer data) {
    PlainFeed *feed = static_cast<PlainFeed *>(data);
    GstElement *bin = gst_rtsp_media_get_element(media);
    GstElement *appsrc = gst_bin_get_by_name(GST_BIN(bin), "src0");
    feed->feed(appsrc);
    gst_object_unref(appsrc);
    gst_object_unref(bin);
}

void on_plain_engine(benchmark::State &state, const std::function<void(int, const std::string &)> &work) {
    std::string file = baseline_file();
    PlainFeed feed;
    if (file.empty() || !h264_file_load(file.c_str(), &feed.units)) {
        state.SkipWithError("no stream file");
        return;
    }
    gst_init(nullptr, nullptr);
    feed.start();
    {
        sim_bench::PlainRtspEngine engine(G_CALLBACK(on_plain_configure), &feed);
        work(engine.port(), engine.url());
        engine.remove_clients();
        feed.stop();
    }
}

void BM_PlainEngineJoiners(benchmark::State &state) {
    on_plain_engine(state, [&](int port, const std::string &url) { measure_joiners(state, port, url); });
}
void BM_PlainEngineRtpSteps(benchmark::State &state) {
    on_plain_engine(state, [&](int port, const std::string &url) { measure_steps(state, port, url, 3000); });
}

}  // namespace

BENCHMARK(BM_PlainEngineJoiners)->ArgName("beside_player")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IpcCameraJoiners)->ArgName("beside_player")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BoxJoiners)->ArgName("beside_player")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainEngineRtpSteps)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IpcCameraRtpSteps)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BoxRtpSteps)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
