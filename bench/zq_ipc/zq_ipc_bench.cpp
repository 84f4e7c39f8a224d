// The whole IPC camera on the simulated board (F37, one 1080p30 H.264 channel
// at 4096 kbit/s with its timestamp, VPS channels 1 and 3, the display fed, no
// network) served by the RTSP module to one client on loopback over TCP.
// Side by side in the same run:
//  - CPU seconds of this process per second of video, against plain libx264
//    with the simulator's settings on the same sensor pictures, paced at 30
//    pictures a second as a live encoder gets them;
//  - latency from a sensor picture's capture (its pts, on the board clock) to
//    the arrival of the frame's last RTP packet at the client, median and
//    99th percentile, beside libx264's own time per picture;
//  - how long the camera's stop takes (every thread polls its run flag).
// Frames are matched between the camera's ring and the client by their size,
// which H.264 frames rarely share within a few seconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_run_folder.h"
#include "../common/rtsp_session.h"
#include "../common/sim_x264_baseline.h"
#include "rtsp_server_handle.h"
#include "sdk_cmd.h"
#include "shm_stream.h"
#include "zq_cfg.h"
#include "zq_ipc.h"

namespace {

namespace fs = std::filesystem;
using namespace sim_bench;

constexpr int kSeconds = 6;

int64_t realtime_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Capture time of the frames the camera put into its ring, by length.
class RingTap {
public:
    bool start(uint32_t frame_rate, uint32_t size)
    {
        fRing = shm_stream_create("bench_id_h264_chn0", "name_h264_chn0", 10, frame_rate, size,
                                  SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
        if (!fRing) return false;
        fRun = true;
        fThread = std::thread([this] { loop(); });
        return true;
    }
    void stop()
    {
        fRun = false;
        if (fThread.joinable()) fThread.join();
        if (fRing) shm_stream_destory(fRing);
        fRing = nullptr;
    }
    // pts of the recent frame of that length; 0 when none or several.
    int64_t pts_of(uint32_t length)
    {
        std::lock_guard<std::mutex> g(fLock);
        auto range = fByLength.equal_range(length);
        if (range.first == range.second || std::next(range.first) != range.second) return 0;
        return range.first->second;
    }

private:
    void loop()
    {
        std::vector<std::pair<uint32_t, int64_t>> order;
        while (fRun) {
            if (shm_stream_wait(fRing, 100) != 0) continue;
            shm_frame_info_t info;
            uint8_t *data = nullptr;
            uint32_t length = 0;
            while (shm_stream_get(fRing, &info, &data, &length) == 0) {
                std::lock_guard<std::mutex> g(fLock);
                fByLength.emplace(length, int64_t(info.pts));
                order.emplace_back(length, int64_t(info.pts));
                // Five seconds of frames are enough to find what the client gets.
                if (order.size() > 150) {
                    auto range = fByLength.equal_range(order.front().first);
                    for (auto it = range.first; it != range.second; ++it) {
                        if (it->second == order.front().second) {
                            fByLength.erase(it);
                            break;
                        }
                    }
                    order.erase(order.begin());
                }
            }
        }
    }

    shm_stream_t *fRing = nullptr;
    std::thread fThread;
    std::atomic<bool> fRun{false};
    std::mutex fLock;
    std::multimap<uint32_t, int64_t> fByLength;
};

// An RTSP client over one TCP connection that notes when each frame's last packet arrives.
class ArrivalClient {
public:
    bool start(int port, const std::string &url)
    {
        fFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fFd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) return false;
        std::string reply = request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        // The media's own control attribute, after its m= line (the session's may be "*").
        std::string control = url + "/";
        size_t track = reply.find("a=control:", reply.find("m=video"));
        if (track != std::string::npos) {
            std::string name = reply.substr(track + 10, reply.find_first_of("\r\n", track) - track - 10);
            control = name.rfind("rtsp://", 0) == 0 ? name : url + "/" + name;
        }
        reply = request("SETUP " + control + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
        size_t session = reply.find("Session: ");
        if (session == std::string::npos) return false;
        std::string id = reply.substr(session + 9, reply.find_first_of(";\r\n", session + 9) - session - 9);
        request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\nRange: npt=0.000-\r\n\r\n");
        fRun = true;
        fThread = std::thread([this] { loop(); });
        return true;
    }
    void stop()
    {
        fRun = false;
        if (fThread.joinable()) fThread.join();
        if (fFd >= 0) close(fFd);
        fFd = -1;
    }
    // (frame length as the ring holds it, arrival on the wall clock) since the last call.
    std::vector<std::pair<uint32_t, int64_t>> take()
    {
        std::lock_guard<std::mutex> g(fLock);
        return std::move(fFrames);
    }

private:
    std::string request(const std::string &text)
    {
        send(fFd, text.data(), text.size(), MSG_NOSIGNAL);
        while (true) {
            size_t end = fBuffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                size_t cl = fBuffer.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) length = size_t(atoi(fBuffer.c_str() + cl + 16));
                if (fBuffer.size() >= end + 4 + length) {
                    std::string reply = fBuffer.substr(0, end + 4 + length);
                    fBuffer.erase(0, end + 4 + length);
                    return reply;
                }
            }
            if (!fill(5000)) return "";
        }
    }
    bool fill(int timeout_ms)
    {
        struct pollfd pfd = {fFd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return false;
        char chunk[65536];
        ssize_t n = recv(fFd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        fBuffer.append(chunk, size_t(n));
        return true;
    }
    void on_packet(const uint8_t *rtp, size_t size)
    {
        if (size < 13) return;
        const size_t header = 12 + 4 * (rtp[0] & 0x0F);
        if (header >= size) return;
        const uint8_t *payload = rtp + header;
        const size_t length = size - header;
        const int type = payload[0] & 0x1F;
        // The ring holds each unit behind a four-byte start code.
        if (type == 28 && length > 2) {
            fFrame += uint32_t(length - 2) + ((payload[1] & 0x80) ? 5 : 0);
        } else if (type == 24) {
            for (size_t offset = 1; offset + 2 <= length;) {
                const size_t unit = (size_t(payload[offset]) << 8) | payload[offset + 1];
                offset += 2 + unit;
                fFrame += uint32_t(unit) + 4;
            }
        } else if (type >= 1 && type <= 23) {
            fFrame += uint32_t(length) + 4;
        }
        if (rtp[1] & 0x80) {
            std::lock_guard<std::mutex> g(fLock);
            fFrames.emplace_back(fFrame, realtime_us());
            fFrame = 0;
        }
    }
    void loop()
    {
        while (fRun) {
            while (fBuffer.size() >= 4 && fBuffer[0] == '$') {
                const size_t size = (size_t(uint8_t(fBuffer[2])) << 8) | uint8_t(fBuffer[3]);
                if (fBuffer.size() < 4 + size) break;
                if (fBuffer[1] == 0) on_packet(reinterpret_cast<const uint8_t *>(fBuffer.data() + 4), size);
                fBuffer.erase(0, 4 + size);
            }
            if (!fBuffer.empty() && fBuffer[0] != '$') {
                size_t end = fBuffer.find("\r\n\r\n");
                if (end != std::string::npos) {
                    fBuffer.erase(0, end + 4);
                    continue;
                }
            }
            fill(100);
        }
    }

    int fFd = -1;
    std::string fBuffer;
    std::thread fThread;
    std::atomic<bool> fRun{false};
    uint32_t fFrame = 0;
    std::mutex fLock;
    std::vector<std::pair<uint32_t, int64_t>> fFrames;
};

// A run folder with a copy of the shipped board, as the camera expects.
fs::path run_folder()
{
    static fs::path root;
    if (root.empty()) {
        char tmpl[] = "/tmp/bench_zq_ipc_XXXXXX";
        if (!mkdtemp(tmpl)) return {};
        root = tmpl;
        fs::create_directories(root / "bin");
        fs::copy(fs::path(PELMORA_SOURCE_DIR) / "tools/board/default", root / "board", fs::copy_options::recursive);
        setenv("ZQ_SIM_SYSROOT", (root / "board").c_str(), 1);
        setenv("ZQ_SIM_BOARD", (root / "board/board.txt").c_str(), 1);
    }
    return root;
}

void BM_IpcCameraOneRtspClient(benchmark::State &state)
{
    static const Pictures pictures = sensor_pictures(60);
    const fs::path root = run_folder();
    if (root.empty() || pictures.empty()) {
        state.SkipWithError("no run folder or no sensor pictures");
        return;
    }
    for (auto _ : state) {
        std::vector<double> latencies;
        double cpu = 0, wall = 0, stop_ms = 0;
        bool played = false;
        {
            QuietStdout quiet((root / "camera.txt").string());
            if (chdir((root / "bin").c_str()) != 0) break;
            zq_sim_reset();
            memset(&g_zq_config, 0, sizeof(g_zq_config));
            g_zq_config.ipc_solution.pipeline_num = 1;
            snprintf(g_zq_config.ipc_solution.pipelines[0].sensor_name, 32, "F37");
            g_zq_config.ipc_solution.pipelines[0].venc_bitrate = 4096;
            setenv("PELMORA_RTSP_PORT", "0", 1);
            setenv("PELMORA_RTP_PORT_BASE", "42000", 1);
            rtspserver_cmd_register();
            sdk_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr);
            sdk_cmd_impl(SDK_CMD_RTSP_SERVER_PREPARE, nullptr);
            const bool up = zq_ipc_init_param() == 0 && zq_ipc_init() == 0 && zq_ipc_start() == 0;
            kr_venc_chn_attr_t attr = {};
            KR_VENC_GetChnAttr(0, &attr);
            sim_bench::add_chn0_session(int32_t(attr.u32BitStreamBufSize), int32_t(zq_venc_get_framerate(&attr)));
            const int port = rtsp_server_bound_port();
            const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/stream_chn0.h264";

            RingTap tap;
            ArrivalClient client;
            const bool tapped = up && tap.start(uint32_t(zq_venc_get_framerate(&attr)), attr.u32BitStreamBufSize);
            played = tapped && client.start(port, url);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            client.take();
            const double c0 = cpu_seconds(), w0 = wall_seconds();
            std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
            cpu = cpu_seconds() - c0;
            wall = wall_seconds() - w0;
            for (const auto &[length, arrival] : client.take()) {
                const int64_t pts = tap.pts_of(length);
                if (pts > 0) latencies.push_back(double(arrival - pts) / 1000.0);
            }
            client.stop();
            tap.stop();
            sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
            sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
            sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
            const double s0 = wall_seconds();
            zq_ipc_stop();
            stop_ms = (wall_seconds() - s0) * 1000;
            zq_ipc_uninit();
            zq_sim_reset();
        }
        if (!played) {
            state.SkipWithError("the camera did not play");
            break;
        }
        state.SetIterationTime(wall);
        std::vector<double> encode_us;
        const double plain = plain_x264_cpu(pictures, kSeconds * 30, true, &encode_us) / kSeconds;
        const double camera = cpu / wall;
        state.counters["camera_cpu_s_per_video_s"] = camera;
        state.counters["plain_x264_paced"] = plain;
        state.counters["ratio_to_plain"] = plain > 0 ? camera / plain : 0;
        state.counters["frames_timed"] = double(latencies.size());
        state.counters["latency_p50_ms"] = percentile(latencies, 0.5);
        state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
        state.counters["x264_per_picture_p50_ms"] = percentile(encode_us, 0.5) / 1000.0;
        state.counters["x264_per_picture_p99_ms"] = percentile(encode_us, 0.99) / 1000.0;
        state.counters["stop_ms"] = stop_ms;
        state.counters["added_p50_ms"] = percentile(latencies, 0.5) - percentile(encode_us, 0.5) / 1000.0;
    }
}
BENCHMARK(BM_IpcCameraOneRtspClient)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
