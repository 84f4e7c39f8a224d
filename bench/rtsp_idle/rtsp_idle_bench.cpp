// What idle connections cost a real player: the time from TCP connect to the
// DESCRIBE answer of a new client, while one client plays (so that the media
// is ready and the answer waits for nothing else), beside none, 200 silent
// connections (they never send a byte; past the cap on connections in their
// first request the oldest are closed) and 200 connections that sent one
// OPTIONS and then stay idle. Baseline: no idle connection, same run.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/rtsp_session.h"
#include "h264_file_reader.h"
#include "mono_clock.h"
#include "rtsp_server_handle.h"
#include "rtsp_test_client.h"
#include "sdk_cmd.h"

namespace {

constexpr int kFps = 30;
constexpr uint32_t kRingSize = 4u << 20;
constexpr int kDescribes = 100;
const char *const kClip = "/tmp/pelmora_rtsp_idle_bench.h264";

enum IdleKind { kNone = 0, kSilent = 1, kAfterOptions = 2 };

std::string url() { return "rtsp://127.0.0.1:" + std::to_string(rtsp_server_bound_port()) + "/stream_chn0.h264"; }

void BM_DescribeBesideIdleConnections(benchmark::State &state) {
    const IdleKind kind = static_cast<IdleKind>(state.range(0));
    const int idle_count = kind == kNone ? 0 : 200;
    char command[512];
    snprintf(command, sizeof(command),
             "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=%d -t 4 -c:v libx264 "
             "-pix_fmt yuv420p -bf 0 -g 30 %s",
             kFps, kClip);
    if (system(command) != 0) {
        state.SkipWithError("cannot make the clip");
        return;
    }
    std::vector<h264_access_unit_t> units;
    h264_file_load(kClip, &units);
    H264RingWriter writer(units, "cam_id_h264_chn0", "name_h264_chn0", kFps, kRingSize, 640, 360);
    writer.start();
    setenv("PELMORA_RTSP_PORT", "0", 1);
    rtspserver_cmd_register();
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_PREPARE, nullptr);
    sim_bench::add_chn0_session(static_cast<int32_t>(kRingSize), kFps);

    RtspTestClient player;
    std::atomic<bool> playing{player.startPlaying(rtsp_server_bound_port(), url())};
    std::thread reader([&] {
        while (playing) player.readRtp(100);
    });
    std::vector<std::unique_ptr<RtspTestClient>> idle;
    for (int i = 0; i < idle_count; i++) {
        idle.push_back(std::make_unique<RtspTestClient>());
        idle.back()->connect(rtsp_server_bound_port());
        if (kind == kAfterOptions) idle.back()->request("OPTIONS", url());
    }
    // Connections are accepted after connect() returns: the server settles first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> delays_ms;
    for (auto _ : state) {
        for (int i = 0; i < kDescribes; i++) {
            RtspTestClient client;
            int64_t start = mono_clock_us();
            client.connect(rtsp_server_bound_port());
            rtsp_reply_t reply = client.request("DESCRIBE", url(), "Accept: application/sdp\r\n");
            int64_t took = mono_clock_us() - start;
            if (reply.status != 200) {
                state.SkipWithError("DESCRIBE failed");
                break;
            }
            delays_ms.push_back(took / 1000.0);
        }
        double total = 0;
        for (double d : delays_ms) total += d;
        state.SetIterationTime(total / 1000.0);
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    if (!delays_ms.empty()) {
        state.counters["median_ms"] = delays_ms[delays_ms.size() / 2];
        state.counters["p90_ms"] = delays_ms[delays_ms.size() * 9 / 10];
        state.counters["max_ms"] = delays_ms.back();
    }
    state.counters["idle"] = idle_count;
    idle.clear();
    playing = false;
    reader.join();
    player.close();
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
    writer.stop();
}

}  // namespace

BENCHMARK(BM_DescribeBesideIdleConnections)
    ->ArgName("idle_kind")
    ->Arg(kNone)
    ->Arg(kSilent)
    ->Arg(kAfterOptions)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
