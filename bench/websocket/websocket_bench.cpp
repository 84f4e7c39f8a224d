// Live video push to pages over loopback: latency from the ring put to the
// page's receipt, and throughput, for one and eight pages. Baseline in the
// same run: the `ws` package's own server relaying the same frames from a
// source connection to the same pages. Also the upgrade handshake, with 0 or
// 200 connections meanwhile stalled in their request head, against the same
// `ws` server. Pages are real `ws` clients (node);
// receipt times come from node's monotonic clock, the same clock as
// CLOCK_MONOTONIC here.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "camera_handle.h"
#include "node_client.h"
#include "raw_client.h"
#include "sdk_cmd.h"
#include "shm_stream.h"
#include "websocket_push.h"
#include "websocket_server.h"
#include "zq_cfg.h"

using namespace pelmora_test;

namespace {

// Sends the same kind of frames to node-hosted pages through two interchangeable paths and times
// their arrival. A path starts its server and connects its pages in the constructor, tells through
// ready() whether all of that worked, and takes one frame per send(); wait_frames then consumes
// the pages' receipt events until each page has caught up. Latency runs keep one frame in flight,
// throughput runs up to kWindow. The handshake runs use a bare server object and raw connections
// instead. SystemPath changes the working directory and the environment of the whole process, so
// two must not overlap.
constexpr uint32_t kRingSize = 4u << 20;
constexpr uint32_t kRingInfos = 30;
constexpr int kWindow = 16;  // frames in flight in the throughput runs

uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// One P slice of `size` bytes behind a four-byte start code.
std::string slice(size_t size, uint32_t seq) {
    // The zero fill supplies the first three bytes of the start code. size must be at least 5,
    // since bytes 3 and 4 are written unchecked.
    std::string unit(size, '\0');
    unit[3] = 1;
    unit[4] = 0x41;
    // Filler stays within 0x80 to 0xbf, so no zero byte can form a second start code. seq shifts
    // the pattern: byte 5 is 0x85 for seq 0 and 0x86 for seq 1.
    for (size_t i = 5; i < size; ++i) unit[i] = static_cast<char>(0x80 | ((i + seq) & 0x3f));
    return unit;
}

// The channel query of the page's kind 3 answered by a minimal solution.
int32_t bench_ok() { return 0; }
int32_t bench_param_get(camera_param_id id, void *buffer, uint32_t *) {
    if (id != CAMERA_PARAM_VENC_CHN_INFO) return -1;
    // The buffer must hold at least eight 32-bit words; words not set below keep what the caller
    // left in them.
    uint32_t *words = static_cast<uint32_t *>(buffer);
    const float rate = static_cast<float>(kRingInfos);
    words[0] = 1;
    words[2] = 96;
    // Copies the float's bit pattern; a plain assignment would convert 30.0 to the integer 30.
    memcpy(&words[5], &rate, 4);
    words[7] = kRingSize;
    return 0;
}

// Waits until every page has `count` binary frames; returns the latest receipt time.
bool wait_frames(NodeClient &node, std::vector<int> &received, int count, uint64_t *last_ns) {
    while (true) {
        // received holds totals since the pages opened, so counts carry over from call to call. If
        // all pages are already at count, the function returns true and leaves *last_ns untouched,
        // which is why callers initialise it.
        bool all = std::all_of(received.begin(), received.end(), [count](int n) { return n >= count; });
        if (all) return true;
        // The limit applies to each event, not to the whole wait, so a slow but steady stream does
        // not fail.
        Json event = node.next(5000);
        if (!event) return false;
        if (json_text(event.get(), "ev") != "binary") continue;
        int id = static_cast<int>(json_number(event.get(), "id"));
        if (id < 0 || id >= static_cast<int>(received.size())) continue;
        ++received[static_cast<size_t>(id)];
        // The time travels as text because a double is exact only up to 2^53, which in nanoseconds
        // is about 104 days of clock.
        uint64_t t = std::stoull(json_text(event.get(), "t"));
        if (t > *last_ns) *last_ns = t;
    }
}

class PushPath {
public:
    virtual ~PushPath() = default;
    virtual bool ready() const = 0;
    virtual void send(const std::string &frame) = 0;
    // As a base member this is destroyed after the derived class has shut down its server. It is
    // public because the benchmarks pass it to wait_frames.
    NodeClient pages_;
};

// The system: a ring written here, push threads of the server reading it.
class SystemPath : public PushPath {
public:
    explicit SystemPath(int pages) {
        char tmpl[] = "/tmp/pelmora_ws_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/bin");
        std::filesystem::create_directories(root_ + "/test_data");
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr || chdir((root_ + "/bin").c_str()) != 0) return;
        old_cwd_ = cwd;
        setenv("ZQ_SIM_SYSROOT", root_.c_str(), 1);
        setenv("PELMORA_WS_PORT", "0", 1);
        zq_cfg_load();
        g_zq_cfg_is_load = 1;
        camera_cmd_register();
        websocket_cmd_register();
        static const solution_impl_t impl = {bench_ok, bench_ok, bench_ok, bench_ok, bench_ok, nullptr, bench_param_get};
        camera_handle_test_solution_set(77, &impl);
        camera_handle_set_solution_config("{\"solution_id\":77}");
        if (sdk_cmd_impl(SDK_CMD_CAMERA_INIT, nullptr) != 0) return;
        writer_ = shm_stream_create("cam_id_h264_chn0", "name_h264_chn0", 10, kRingInfos, kRingSize,
                                    SHM_STREAM_ROLE_WRITER, SHM_STREAM_TYPE_HEAP);
        sdk_cmd_impl(SDK_CMD_WEBSOCKET_INIT, nullptr);
        sdk_cmd_impl(SDK_CMD_WEBSOCKET_START, nullptr);
        if (!wait_until([] { return ws_wrap_listen_port() > 0; })) return;
        for (int id = 0; id < pages; ++id) {
            pages_.open(id, ws_wrap_listen_port(), "/", true);
            if (!pages_.expect("open", id)) return;
            pages_.send(id, "{\"kind\":3,\"stream_chn\":0}");
        }
        // The pages of a channel share its one reader.
        ready_ = writer_ != nullptr && wait_until([&] { return ws_push_viewers() == pages; }) &&
                 shm_stream_readers(writer_) == 1;
    }
    ~SystemPath() override {
        sdk_cmd_impl(SDK_CMD_WEBSOCKET_UNINIT, nullptr);
        if (writer_ != nullptr) shm_stream_destory(writer_);
        sdk_cmd_impl(SDK_CMD_CAMERA_UNINIT, nullptr);
        camera_handle_test_solution_set(0, nullptr);
        if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) perror("chdir");
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    bool ready() const override { return ready_; }
    void send(const std::string &frame) override {
        shm_frame_info_t info = {};
        info.type = 96;
        info.length = static_cast<uint32_t>(frame.size());
        shm_stream_put(writer_, &info, reinterpret_cast<const uint8_t *>(frame.data()),
                       static_cast<uint32_t>(frame.size()));
    }

private:
    std::string root_;
    std::string old_cwd_;
    shm_stream_t *writer_ = nullptr;
    bool ready_ = false;
};

// The baseline: node's `ws` server relaying from a source connection.
class RelayPath : public PushPath {
public:
    explicit RelayPath(int pages) : relay_("ws_relay.js") {
        // The relay's first event must carry its port; none in time means it did not come up.
        Json listening = relay_.next(10000);
        if (!listening) return;
        int port = static_cast<int>(json_number(listening.get(), "port"));
        source_ = std::make_unique<RawClient>(port);
        if (!source_->connected()) return;
        std::string request = RawClient::request();
        // The 5 is the length of "/chat". If the stock request lacked that path, find would return
        // npos and replace would throw.
        request.replace(request.find("/chat"), 5, "/source");
        // rfind from position 0 can match only at the start, so this is a prefix test.
        if (source_->handshake(request).rfind("HTTP/1.1 101", 0) != 0) return;
        for (int id = 0; id < pages; ++id) {
            pages_.open(id, port, "/", true);
            if (!pages_.expect("open", id)) return;
        }
        ready_ = true;
    }
    bool ready() const override { return ready_; }
    // 2 is the WebSocket opcode for binary data, and wait_frames counts binary events only.
    void send(const std::string &frame) override { source_->send_bytes(RawClient::frame(2, frame)); }

private:
    NodeClient relay_;
    std::unique_ptr<RawClient> source_;
    bool ready_ = false;
};

// The system's server alone, for the handshake.
class SystemServer {
public:
    SystemServer() {
        setenv("PELMORA_WS_PORT", "0", 1);
        websocket_cmd_register();
        sdk_cmd_impl(SDK_CMD_WEBSOCKET_INIT, nullptr);
        sdk_cmd_impl(SDK_CMD_WEBSOCKET_START, nullptr);
        if (wait_until([] { return ws_wrap_listen_port() > 0; })) port_ = ws_wrap_listen_port();
    }
    ~SystemServer() { sdk_cmd_impl(SDK_CMD_WEBSOCKET_UNINIT, nullptr); }
    int port() const { return port_; }

private:
    int port_ = 0;
};

class RelayServer {
public:
    RelayServer() : relay_("ws_relay.js") {
        Json listening = relay_.next(10000);
        if (listening) port_ = static_cast<int>(json_number(listening.get(), "port"));
    }
    int port() const { return port_; }

private:
    NodeClient relay_;
    int port_ = 0;
};

// Connect, upgrade, close: one page's handshake, while range(0) other
// connections sit in the middle of their request head.
template <class Server>
void BM_Handshake(benchmark::State &state) {
    Server server;
    if (server.port() == 0) {
        state.SkipWithError("server not listening");
        return;
    }
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int64_t i = 0; i < state.range(0); ++i) {
        // Held in the vector so that the connections stay open throughout the timed loop.
        stalled.push_back(std::make_unique<RawClient>(server.port()));
        stalled.back()->send_bytes(RawClient::request().substr(0, 40));
    }
    const std::string request = RawClient::request();
    for (auto _ : state) {
        // Destroyed at the end of each round, so closing falls within the measured time.
        RawClient page(server.port());
        if (page.handshake(request).rfind("HTTP/1.1 101", 0) != 0) {
            state.SkipWithError("no upgrade");
            return;
        }
    }
    state.counters["stalled"] = static_cast<double>(state.range(0));
    state.counters["handshakes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

template <class Path>
void BM_PushLatency(benchmark::State &state) {
    const int pages = static_cast<int>(state.range(0));
    Path path(pages);
    if (!path.ready()) {
        state.SkipWithError("push path not ready");
        return;
    }
    std::vector<int> received(static_cast<size_t>(pages), 0);
    int sent = 0;
    std::vector<double> samples;
    for (auto _ : state) {
        std::string frame = slice(4096, static_cast<uint32_t>(sent));
        // Idle between frames, as a camera at 30 fps leaves the push.
        usleep(2000);
        uint64_t t0 = now_ns();
        path.send(frame);
        ++sent;
        uint64_t last = 0;
        if (!wait_frames(path.pages_, received, sent, &last)) {
            state.SkipWithError("frames lost");
            return;
        }
        // last is the latest receipt among the pages, so the slowest page sets the sample.
        double seconds = static_cast<double>(last - t0) / 1e9;
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_ms"] = samples[samples.size() / 2] * 1e3;
        // With 200 samples the median is index 100 and the 99th percentile index 198.
        state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e3;
    }
    state.counters["pages"] = pages;
}

template <class Path>
void BM_PushThroughput(benchmark::State &state) {
    const int pages = static_cast<int>(state.range(0));
    const size_t size = 64 * 1024;
    Path path(pages);
    if (!path.ready()) {
        state.SkipWithError("push path not ready");
        return;
    }
    std::vector<int> received(static_cast<size_t>(pages), 0);
    int sent = 0;
    const std::string frame = slice(size, 0);
    for (auto _ : state) {
        // A burst of 64 frames with at most kWindow unreceived, so that the
        // ring never overwrites a frame the push has not sent yet.
        for (int i = 0; i < 64; ++i) {
            uint64_t last = 0;
            // At sent = 16 this waits until each page has 1 frame, leaving at most 15 in flight
            // before the next send makes it 16. Below 16 there is no wait.
            if (sent - kWindow >= 0 && !wait_frames(path.pages_, received, sent - kWindow + 1, &last)) {
                state.SkipWithError("frames lost");
                return;
            }
            path.send(frame);
            ++sent;
        }
        uint64_t last = 0;
        // Drains the window, so each iteration's time covers the full delivery of its own 64
        // frames.
        if (!wait_frames(path.pages_, received, sent, &last)) {
            state.SkipWithError("frames lost");
            return;
        }
    }
    // Counts bytes delivered to all pages: 8 pages give 64 * 65536 * 8 = 33554432 per iteration.
    // frames_per_s below counts each frame once.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * static_cast<int64_t>(size) * pages);
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 64, benchmark::Counter::kIsRate);
    state.counters["pages"] = pages;
}

// Waits until every page has `count` text messages.
bool wait_texts(NodeClient &node, std::vector<int> &received, int count) {
    while (!std::all_of(received.begin(), received.end(), [count](int n) { return n >= count; })) {
        Json event = node.next(5000);
        if (!event) return false;
        int id = static_cast<int>(json_number(event.get(), "id"));
        if (json_text(event.get(), "ev") == "text" && id >= 0 && id < static_cast<int>(received.size())) {
            ++received[static_cast<size_t>(id)];
        }
    }
    return true;
}

// Results (kind 3 texts) with the live video to two pages, beside range(0)
// pages that asked for the video and then stopped reading; range(0) = 0 is
// the baseline. Each result is waited for on both pages before the next.
void BM_ResultsBesideStuckPages(benchmark::State &state) {
    SystemPath path(2);
    if (!path.ready()) {
        state.SkipWithError("push path not ready");
        return;
    }
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int64_t i = 0; i < state.range(0); ++i) {
        stuck.push_back(std::make_unique<RawClient>(ws_wrap_listen_port()));
        if (!stuck.back()->upgrade()) {
            state.SkipWithError("stuck page not connected");
            return;
        }
        stuck.back()->send_bytes(RawClient::frame(1, "{\"kind\":3,\"stream_chn\":0}"));
    }
    if (!wait_until([&] { return ws_push_viewers() == 2 + state.range(0); })) {
        state.SkipWithError("stuck pages do not watch");
        return;
    }
    std::vector<int> received(2, 0);
    int sent = 0;
    const std::string frame = slice(64 * 1024, 0);
    const std::string result = "{\"kind\":3, \"pipeline\":0, \"objects\":[{\"x\":1200,\"y\":300,\"w\":300,\"h\":600}]}";
    for (auto _ : state) {
        path.send(frame);
        websocket_send_message(result.c_str());
        ++sent;
        if (!wait_texts(path.pages_, received, sent)) {
            state.SkipWithError("results lost");
            return;
        }
    }
    state.counters["results_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["stuck_pages"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_ResultsBesideStuckPages)->Arg(0)->Arg(1)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_TEMPLATE(BM_PushLatency, SystemPath)->Arg(1)->Arg(8)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PushLatency, RelayPath)->Arg(1)->Arg(8)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
// Wall time is used because much of the work runs outside the benchmark's own thread, where its
// CPU time would miss it.
BENCHMARK_TEMPLATE(BM_PushThroughput, SystemPath)->Arg(1)->Arg(8)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PushThroughput, RelayPath)->Arg(1)->Arg(8)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_TEMPLATE(BM_Handshake, SystemServer)
    ->Arg(0)
    ->Arg(200)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Handshake, RelayServer)
    ->Arg(0)
    ->Arg(200)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
