// Serving a 1080p 8 Mbit/s H.264 stream to 1, 8 and 32 TCP clients: server
// CPU per second of stream and the latency from the frame's entry (ring put;
// for the baseline, the parser's output) to its receipt by a client.
// Side by side in the same run: our path (ring -> source -> the engine) and
// the same engine fed the same frames straight from the file by a plain thread.
// Clients are ffmpeg processes copying the stream (their CPU is not counted),
// plus one in-process reader that times the frames.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/rtsp_engine.h"
#include "../common/rtsp_session.h"
#include "h264_file_reader.h"
#include "rtsp_server_handle.h"
#include "sdk_cmd.h"
#include "shm_stream.h"

// Handed to posix_spawnp so that the ffmpeg clients inherit this process's environment.
extern char **environ;

namespace {

// Paces both feeds and has to agree with rate=30 in the ffmpeg command, or the stream would be
// served at another bit rate than it was encoded for.
constexpr int kFps = 30;
// 8 MiB, about eight seconds of an 8 Mbit/s stream.
constexpr uint32_t kRingSize = 8u << 20;
const char *const kFolder = "/tmp/pelmora_rtsp_bench";

// Monotonic time, so clock adjustments cannot distort a latency. Entry and receipt are both
// stamped in this process and can be subtracted directly.
int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// User plus system time over all threads of this process. RUSAGE_SELF leaves out the ffmpeg
// children, but the feeding thread and the timing client are included on both paths.
double process_cpu_seconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string stream_file()
{
    // A non-empty file from an earlier run is used again, so the encoding cost is paid once. An
    // empty return value means that ffmpeg failed, and the benchmarks then skip.
    std::string path = std::string(kFolder) + "/1080p_8M.h264";
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && info.st_size > 0) return path;
    mkdir(kFolder, 0755);
    std::string command =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -c:v libx264 "
        "-preset ultrafast -pix_fmt yuv420p -threads 1 -bf 0 -g 30 -b:v 8M -minrate 8M -maxrate 8M "
        "-bufsize 2M '" + path + "'";
    if (system(command.c_str()) != 0) return "";
    return path;
}

// The list of NAL sizes names a frame well enough to find its entry time.
typedef std::vector<uint32_t> frame_key_t;

// Links the feeding thread, which records, with the reader thread, which looks up; the lock covers
// both. The file is replayed in a loop, so a key comes back on each pass and the newer time
// replaces the older one. Frames with identical size lists share one entry.
class EntryTimes {
public:
    void record(const frame_key_t &key, int64_t at)
    {
        std::lock_guard<std::mutex> lock(fLock);
        fTimes[key] = at;
    }
    // Returns false for an unknown key and leaves *at untouched.
    bool find(const frame_key_t &key, int64_t *at)
    {
        std::lock_guard<std::mutex> lock(fLock);
        auto it = fTimes.find(key);
        if (it == fTimes.end()) return false;
        *at = it->second;
        return true;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(fLock);
        fTimes.clear();
    }

private:
    std::mutex fLock;
    std::map<frame_key_t, int64_t> fTimes;
};

EntryTimes s_entries;

// Lists the size of each NAL unit, header byte included and start code excluded, which is what a
// receiver can rebuild from RTP. For 00 00 00 01 67 AA 00 00 00 01 68 BB the units start at
// offsets 4 and 10, and the key is {2, 2}. Data without a start code gives an empty key.
frame_key_t key_of_annexb(const uint8_t *data, size_t size)
{
    frame_key_t key;
    size_t i = 0, start = 0;
    bool open = false;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (open) {
                size_t end = i;
                while (end > start && data[end - 1] == 0) end--;
                key.push_back(static_cast<uint32_t>(end - start));
            }
            i += 3;
            start = i;
            open = true;
        } else {
            i++;
        }
    }
    if (open) key.push_back(static_cast<uint32_t>(size - start));
    return key;
}

// Our path: the writer records the put time of each frame.
class TimedRingWriter {
public:
    explicit TimedRingWriter(std::vector<h264_access_unit_t> units) : fUnits(std::move(units))
    {
        // Keys are computed up front so that the paced loop does no scanning; fKeys[i] belongs to
        // fUnits[i].
        for (const h264_access_unit_t &unit : fUnits) fKeys.push_back(key_of_annexb(unit.data.data(), unit.data.size()));
    }
    // The writer of H264RingWriter with entry times recorded.
    void run(std::atomic<bool> *go, shm_stream_t *ring);
    std::vector<h264_access_unit_t> fUnits;
    std::vector<frame_key_t> fKeys;
};

// Plays the units in a loop until *go turns false. The list must not be empty, as it is indexed
// and its size is the modulus. The ring has to stay valid until this returns.
void TimedRingWriter::run(std::atomic<bool> *go, shm_stream_t *ring)
{
    auto next = std::chrono::steady_clock::now();
    size_t index = 0;
    while (*go) {
        // Each deadline is derived from the previous deadline, 33333 us later, and not from the
        // time of waking, so late wakeups do not add up to a slower rate.
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
        const h264_access_unit_t &unit = fUnits[index];
        shm_frame_info_t info = {};
        info.type = 96;
        info.length = static_cast<uint32_t>(unit.data.size());
        info.pts = static_cast<uint64_t>(now_us());
        info.frame_rate = kFps;
        // Recorded before the put, so the entry exists by the time a client can receive the frame,
        // and the cost of the put counts as latency.
        s_entries.record(fKeys[index], now_us());
        shm_stream_put(ring, &info, unit.data.data(), info.length);
        index = (index + 1) % fUnits.size();
    }
}

// One reader that times frames: RTSP over TCP, interleaved.
class TimingClient {
public:
    // Runs DESCRIBE, SETUP and PLAY on the calling thread, each depending on the reply before it,
    // and then starts the reader. On failure it returns false and leaves the socket for stop() to
    // close.
    bool start(int port, const std::string &url)
    {
        fFd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fFd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) return false;
        std::string reply;
        if (!ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", &reply)) return false;
        // The search begins at the video section, which skips a session-level control line. The
        // offset 10 is the length of "a=control:", so "a=control:stream=0" yields "stream=0".
        size_t at = reply.find("a=control:", reply.find("m=video"));
        if (at == std::string::npos) return false;
        std::string control = reply.substr(at + 10, reply.find_first_of("\r\n", at) - at - 10);
        // The control attribute may be a complete URL or a name relative to the stream's URL;
        // "stream=0" becomes url + "/stream=0".
        std::string setup_url = control.compare(0, 7, "rtsp://") == 0 ? control : url + "/" + control;
        if (!ask("SETUP " + setup_url + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n", &reply)) return false;
        size_t session_at = reply.find("Session: ");
        if (session_at == std::string::npos) return false;
        // Cuts at the semicolon or the line end, so "Session: 1234;timeout=60" gives 1234.
        std::string session = reply.substr(session_at + 9, reply.find_first_of(";\r", session_at) - session_at - 9);
        if (!ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n", &reply)) return false;
        // Set before the thread starts, because readLoop leaves at once when it finds the flag
        // false.
        fRun = true;
        fThread = std::thread([this] { readLoop(); });
        return true;
    }
    // Joins before closing, so the reader never polls a closed descriptor. It also works after a
    // failed start, when there may be no thread.
    void stop()
    {
        fRun = false;
        if (fThread.joinable()) fThread.join();
        if (fFd >= 0) close(fFd);
        fFd = -1;
    }
    // Hands over the samples and leaves the list empty, so a call also serves to discard what was
    // gathered so far.
    std::vector<int64_t> takeLatencies()
    {
        std::lock_guard<std::mutex> lock(fLock);
        std::vector<int64_t> out;
        out.swap(fLatencies);
        return out;
    }

private:
    // Sends one request and waits up to ten seconds for its complete reply; true means the reply
    // contains " 200 ". Bytes after the reply stay in fBuffer, because media data may follow
    // directly behind the answer to PLAY.
    bool ask(const std::string &request, std::string *reply)
    {
        if (send(fFd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
        reply->clear();
        int64_t deadline = now_us() + 10000000;
        while (now_us() < deadline) {
            size_t end = fBuffer.find("\r\n\r\n");
            if (!fBuffer.empty() && fBuffer[0] != '$' && end != std::string::npos) {
                size_t length = 0;
                size_t at = fBuffer.find("Content-Length: ");
                // A length found beyond the blank line belongs to a body or a later message and is
                // ignored. With the blank line at 100 and a length of 50, the reply is complete at
                // 154 bytes.
                if (at != std::string::npos && at < end) length = atol(fBuffer.c_str() + at + 16);
                if (fBuffer.size() >= end + 4 + length) {
                    *reply = fBuffer.substr(0, end + 4 + length);
                    fBuffer.erase(0, end + 4 + length);
                    return reply->find(" 200 ") != std::string::npos;
                }
            }
            if (!fBuffer.empty() && fBuffer[0] == '$' && fBuffer.size() >= 4) {
                // An interleaved packet is '$', a channel byte and a big-endian 16-bit length: 05
                // DC means 1500 bytes, so 1504 are removed. The casts keep bytes above 7F from
                // turning negative. Media arriving before the awaited reply is thrown away here.
                size_t size = (static_cast<uint8_t>(fBuffer[2]) << 8) | static_cast<uint8_t>(fBuffer[3]);
                if (fBuffer.size() >= 4 + size) {
                    fBuffer.erase(0, 4 + size);
                    continue;
                }
            }
            char chunk[65536];
            struct pollfd pfd = {fFd, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            ssize_t n = recv(fFd, chunk, sizeof(chunk), 0);
            if (n <= 0) return false;
            fBuffer.append(chunk, static_cast<size_t>(n));
        }
        return false;
    }

    // Rebuilds the list of NAL sizes for one frame over several RTP packets, in the form
    // key_of_annexb produces, and turns it into a latency when the frame ends.
    void onPacket(const uint8_t *rtp, size_t size)
    {
        if (size < 13) return;
        // The low four bits count the contributing sources at 4 bytes each, so a count of 2 makes
        // the header 20 bytes long.
        size_t header = 12 + 4 * (rtp[0] & 0x0F);
        if (header >= size) return;
        const uint8_t *payload = rtp + header;
        size_t length = size - header;
        int type = payload[0] & 0x1F;
        if (type == 28 && length > 2) {
            // A fragmented unit (FU-A) loses its own header byte and gains two bytes per packet.
            // Starting at 1 puts the header back: fragments carrying 1400, 1400 and 199 bytes give
            // 1 + 2999 = 3000, the size in the file. The end bit 0x40 completes the unit.
            if (payload[1] & 0x80) fFragment = 1;
            fFragment += static_cast<uint32_t>(length - 2);
            if (payload[1] & 0x40) fFrame.push_back(fFragment);
        } else if (type == 24) {
            // An aggregate packet (STAP-A) has one header byte and then units with a 16-bit size
            // in front. For sizes 20 and 4 the offset goes 1, 23, 29, which is the payload's
            // length, and the loop ends.
            size_t offset = 1;
            while (offset + 2 <= length) {
                size_t unit = (static_cast<size_t>(payload[offset]) << 8) | payload[offset + 1];
                offset += 2 + unit;
                if (unit != 0) fFrame.push_back(static_cast<uint32_t>(unit));
            }
        } else if (type >= 1 && type <= 23) {
            fFrame.push_back(static_cast<uint32_t>(length));
        }
        // The marker bit closes the frame. A list that matches no recorded entry, such as that of
        // a frame joined halfway, gives no sample, and the list is emptied in either case so the
        // next frame starts fresh.
        if (rtp[1] & 0x80) {
            int64_t entered = 0;
            if (s_entries.find(fFrame, &entered)) {
                std::lock_guard<std::mutex> lock(fLock);
                fLatencies.push_back(now_us() - entered);
            }
            fFrame.clear();
        }
    }

    // Takes over fBuffer from ask() once the handshake is done, so the two never use it at the
    // same time and it needs no lock.
    void readLoop()
    {
        while (fRun) {
            // Handles each complete packet already buffered before reading again, since one recv
            // can bring several packets or part of one.
            while (fBuffer.size() >= 4 && fBuffer[0] == '$') {
                size_t size = (static_cast<uint8_t>(fBuffer[2]) << 8) | static_cast<uint8_t>(fBuffer[3]);
                if (fBuffer.size() < 4 + size) break;
                // Channel 0 carries RTP, as requested in SETUP; channel 1 is RTCP and is skipped.
                if (fBuffer[1] == 0) onPacket(reinterpret_cast<const uint8_t *>(fBuffer.data() + 4), size);
                fBuffer.erase(0, 4 + size);
            }
            if (!fBuffer.empty() && fBuffer[0] != '$') {
                size_t end = fBuffer.find("\r\n\r\n");
                if (end != std::string::npos) {
                    fBuffer.erase(0, end + 4);
                    continue;
                }
            }
            struct pollfd pfd = {fFd, POLLIN, 0};
            // The 100 ms limit lets the loop see fRun turn false even when no data arrives.
            if (poll(&pfd, 1, 100) <= 0) continue;
            char chunk[65536];
            ssize_t n = recv(fFd, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            fBuffer.append(chunk, static_cast<size_t>(n));
        }
    }

    int fFd = -1;
    std::string fBuffer;
    std::thread fThread;
    std::atomic<bool> fRun{false};
    // Sizes of the units received so far for the current frame; used by the reader thread alone.
    frame_key_t fFrame;
    uint32_t fFragment = 0;
    std::mutex fLock;
    // Guarded by fLock, because the reader appends while the measuring thread takes the samples.
    std::vector<int64_t> fLatencies;
};

// The clients copy packets to the null muxer without decoding, which keeps their load on the
// machine low. A client that fails to spawn is left out, so the result can be shorter than count.
std::vector<pid_t> start_copy_clients(const std::string &url, int count)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < count; i++) {
        const char *argv[] = {"ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport", "tcp", "-i",
                              url.c_str(), "-c", "copy", "-f", "null", "-", nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char *const *>(argv), environ) == 0) {
            pids.push_back(pid);
        }
    }
    return pids;
}

void stop_clients(const std::vector<pid_t> &pids)
{
    // All clients are signalled before the first wait, so they shut down side by side; waitpid
    // then reaps each one.
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// Measures one served stream: CPU of this process per second, latency percentiles.
void measure(benchmark::State &state, const std::string &url, int port)
{
    int clients = static_cast<int>(state.range(0));
    std::vector<pid_t> pids = start_copy_clients(url, clients - 1);
    TimingClient timing;
    // No client at all: what the published stream costs before anyone plays.
    bool timed = clients == 0 || timing.start(port, url);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    timing.takeLatencies();
    double cpu = 0, seconds = 0;
    for (auto _ : state) {
        double cpu_start = process_cpu_seconds();
        int64_t start = now_us();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        cpu = process_cpu_seconds() - cpu_start;
        seconds = (now_us() - start) / 1e6;
        state.SetIterationTime(seconds);
    }
    std::vector<int64_t> latencies = timing.takeLatencies();
    timing.stop();
    stop_clients(pids);
    std::sort(latencies.begin(), latencies.end());
    state.counters["cpu_pct_core"] = 100.0 * cpu / seconds;
    state.counters["frames_timed"] = static_cast<double>(latencies.size());
    if (!latencies.empty()) {
        state.counters["lat_p50_us"] = static_cast<double>(latencies[latencies.size() / 2]);
        state.counters["lat_p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]);
    }
    if (!timed) state.SkipWithError("the timing client could not play");
}

void BM_RingPath(benchmark::State &state)
{
    std::string file = stream_file();
    std::vector<h264_access_unit_t> units;
    if (file.empty() || !h264_file_load(file.c_str(), &units)) {
        state.SkipWithError("no stream file");
        return;
    }
    s_entries.clear();
    setenv("PELMORA_RTSP_PORT", "0", 1);
    setenv("PELMORA_RTP_PORT_BASE", "41000", 1);
    rtspserver_cmd_register();
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_PREPARE, nullptr);
    shm_stream_t *ring = shm_stream_create("cam_id_h264_chn0", "name_h264_chn0", 10, kFps, kRingSize,
                                           SHM_STREAM_ROLE_WRITER, SHM_STREAM_TYPE_HEAP);
    TimedRingWriter writer(units);
    std::atomic<bool> go{true};
    std::thread producer([&] { writer.run(&go, ring); });
    sim_bench::add_chn0_session(static_cast<int32_t>(kRingSize), kFps);
    int port = rtsp_server_bound_port();
    measure(state, "rtsp://127.0.0.1:" + std::to_string(port) + "/stream_chn0.h264", port);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
    go = false;
    producer.join();
    shm_stream_destory(ring);
}

// The baseline's feed: the file's access units pushed straight into the
// engine's appsrc at the frame rate, with no ring, no NAL scan and no module.
struct PlainFeed {
    std::vector<h264_access_unit_t> units;
    // keys[i] belongs to units[i]; both have to be filled before start(), as the thread reads them
    // without a lock.
    std::vector<frame_key_t> keys;
    // Ends the thread's loop and also tells on_baseline_configure that the feed has already
    // started.
    std::atomic<bool> run{false};
    std::thread thread;
    GstElement *appsrc = nullptr;

    void start(GstElement *element)
    {
        // Takes a reference of its own, so the caller can drop its reference right away; stop()
        // gives this one back.
        appsrc = GST_ELEMENT(gst_object_ref(element));
        run = true;
        thread = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            size_t index = 0;
            // Start at a key frame, as a client would need.
            while (run) {
                next += std::chrono::microseconds(1000000 / kFps);
                std::this_thread::sleep_until(next);
                const h264_access_unit_t &unit = units[index];
                // The copy is made before the entry time is taken and so does not count as
                // latency. The push below takes ownership of the buffer, hence no unref here.
                GstBuffer *buffer = gst_buffer_new_memdup(unit.data.data(), unit.data.size());
                s_entries.record(keys[index], now_us());
                gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
                index = (index + 1) % units.size();
            }
        });
    }
    void stop()
    {
        run = false;
        // The thread pushes into appsrc, so it has to end before the reference is released.
        if (thread.joinable()) thread.join();
        if (appsrc != nullptr) gst_object_unref(appsrc);
        appsrc = nullptr;
    }
};

void on_baseline_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer data)
{
    PlainFeed *feed = static_cast<PlainFeed *>(data);
    // One feed drives one media: if another is configured while the feed runs, it is left alone.
    if (feed->run) return;
    GstElement *bin = gst_rtsp_media_get_element(media);
    // The name comes from the launch string of the factory. Both lookups return new references,
    // released below.
    GstElement *appsrc = gst_bin_get_by_name(GST_BIN(bin), "src0");
    feed->start(appsrc);
    gst_object_unref(appsrc);
    gst_object_unref(bin);
}

// The same engine serving the same stream, fed from the file's frames by a
// plain thread (a file pipeline proper is seekable, and the engine deadlocks
// seeking a shared media on PLAY with a Range).
void BM_PlainFeedBaseline(benchmark::State &state)
{
    std::string file = stream_file();
    PlainFeed feed;
    if (file.empty() || !h264_file_load(file.c_str(), &feed.units)) {
        state.SkipWithError("no stream file");
        return;
    }
    for (const h264_access_unit_t &unit : feed.units) feed.keys.push_back(key_of_annexb(unit.data.data(), unit.data.size()));
    s_entries.clear();
    gst_init(nullptr, nullptr);
    {
        sim_bench::PlainRtspEngine engine(G_CALLBACK(on_baseline_configure), &feed);
        measure(state, engine.url(), engine.port());
        engine.remove_clients();
        feed.stop();
    }
}

// A published session with no frames and no client: what the server costs at rest.
void BM_IdleSession(benchmark::State &state)
{
    setenv("PELMORA_RTSP_PORT", "0", 1);
    rtspserver_cmd_register();
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_PREPARE, nullptr);
    sim_bench::add_chn0_session(static_cast<int32_t>(kRingSize));
    double cpu = 0, seconds = 0;
    for (auto _ : state) {
        double cpu_start = process_cpu_seconds();
        int64_t start = now_us();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        cpu = process_cpu_seconds() - cpu_start;
        seconds = (now_us() - start) / 1e6;
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_pct_core"] = 100.0 * cpu / seconds;
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
}

// Both paths at the same client counts, so that their increments per client compare.
void client_counts(benchmark::internal::Benchmark *b)
{
    b->ArgName("clients")->Arg(0)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

}  // namespace

BENCHMARK(BM_RingPath)->Apply(client_counts);
BENCHMARK(BM_PlainFeedBaseline)->Apply(client_counts);
BENCHMARK(BM_IdleSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
