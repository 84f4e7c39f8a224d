// The RTSP server module with real players on loopback: ffprobe over TCP and
// UDP, and a plain client for single requests. Rings are fed by a writer that
// puts the access units of an H.264 file at 30 frames per second.
#include <arpa/inet.h>
#include <dirent.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_live.h"
#include "auth_file.h"
#include "h264_file_reader.h"
#include "h264_video_live.h"
#include "rtsp_server.h"
#include "rtsp_server_handle.h"
#include "rtsp_svr_wrap.h"
#include "rtsp_test_client.h"
#include "sdk_cmd.h"
#include "shm_stream.h"
#include "zq_venc.h"

namespace {

// Given to the writer and, through videoRecord, to the server, so both ends open a ring with the
// same size.
constexpr uint32_t kRingSize = 4u << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory in quarantine or shadow; the leak check covers the rest.
constexpr long kMemoryGrowthLimitKib = 96 * 1024;
#else
constexpr long kMemoryGrowthLimitKib = 16 * 1024;
#endif
constexpr int kFps = 30;

// The request handler can run on a server thread while the test reads these, hence the atomics.
// With no writer set, a request is counted and has no other effect.
std::atomic<int> s_key_frame_requests{0};
std::atomic<uint32_t> s_key_frame_payload[2];
std::atomic<H264RingWriter *> s_key_frame_writer{nullptr};

// Stands in for the camera encoder. It expects a payload of two words and stores both before it
// counts, so a test that has seen the count can read the words that belong to it.
int32_t on_key_frame_request(uint32_t, void *payload)
{
    const uint32_t *words = static_cast<const uint32_t *>(payload);
    s_key_frame_payload[0] = words[0];
    s_key_frame_payload[1] = words[1];
    s_key_frame_requests++;
    // The pointer is loaded once into a local. Reading it again after the check could yield null,
    // because TearDown clears it.
    if (H264RingWriter *writer = s_key_frame_writer.load()) writer->requestKeyFrame();
    return 0;
}

constexpr uint32_t kBitRateKbps = 1500;

// Command 22 as the camera answers it for the channels the tests write.
int32_t on_channel_info(uint32_t, void *payload) {
    zq_venc_chn_info_param_t *info = static_cast<zq_venc_chn_info_param_t *>(payload);
    info->status = 1;
    info->bit_rate = kBitRateKbps;
    return 0;
}

// Returns what the command wrote to standard output. The exit status is dropped: a command that
// failed gives little or no text, and the caller's checks on the values then fail.
std::string run_command(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
    pclose(pipe);
    return output;
}

// key=value lines of ffprobe's default writer without section wrappers.
std::map<std::string, std::string> parse_probe(const std::string &output)
{
    // The first value of a key wins, and the cut is at the first equals sign, so a value may
    // contain others. Lines without one are skipped, and a last line without a newline is still
    // taken.
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        size_t equal = line.find('=');
        if (equal != std::string::npos && values.count(line.substr(0, equal)) == 0) {
            values[line.substr(0, equal)] = line.substr(equal + 1);
        }
        start = end + 1;
    }
    return values;
}

// Plays a URL with ffprobe and returns the requested entries. The outer timeout ends a player that
// gets nothing, which yields an empty map instead of a test that hangs.
std::map<std::string, std::string> probe(const std::string &url, const char *transport, int packets,
                                         const char *entries = "stream=codec_name,width,height,nb_read_frames")
{
    char command[1024];
    // The doubled percent sign reaches ffprobe as a single one: 60 packets become "%+#60", which
    // reads 60 packets from the start. With -count_frames they are decoded too, so nb_read_frames
    // counts pictures and not packets.
    snprintf(command, sizeof(command),
             "timeout 30 ffprobe -v error -rtsp_transport %s -count_frames -read_intervals %%+#%d "
             "-show_entries %s -of default=nw=1 '%s' 2>/dev/null",
             transport, packets, entries, url.c_str());
    return parse_probe(run_command(command));
}

int count_entries(const char *folder)
{
    int count = 0;
    DIR *dir = opendir(folder);
    if (dir == nullptr) return -1;
    while (struct dirent *entry = readdir(dir)) {
        // Skips "." and "..". For the folder of open descriptors the count includes the one that
        // opendir holds, which cancels out when two counts are compared.
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count;
}

long resident_kib()
{
    FILE *file = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (file != nullptr) {
        // The second number in statm is the resident size in pages. With 4096-byte pages, 1000
        // pages come to 4000 KiB.
        if (fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(file);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int state_by_command()
{
    // The start value is outside the range of states and turns into -1, so a command that returned
    // 0 without writing the state would be noticed.
    uint32_t state = 0xFFFFFFFF;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STATE_GET, &state), 0);
    return static_cast<int>(state);
}

// Describes one clip for ffmpeg to generate. The filter is glued to the test pattern and so begins
// with its own comma; the quality options go in front of the output path.
struct test_file_t {
    const char *name;
    int width;
    int height;
    const char *filter;  // after the test pattern
    const char *quality;
};

// The two clips differ in picture size, so the width that a client reports tells which ring it was
// served from.
const test_file_t kMainFile = {"main.h264", 320, 240, "", ""};
const test_file_t kSecondFile = {"second.h264", 176, 144, "", ""};
// About 170 kB/s: fills a socket that is not read within seconds.
const test_file_t kHeavyFile = {"heavy.h264", 320, 240, ",noise=alls=20:allf=t", "-qp 24"};

}  // namespace

class RtspServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Each derived suite runs this again: one folder at a time.
        if (!s_folder.empty()) return;
        char folder[] = "/tmp/pelmora_rtsp_test_XXXXXX";
        // mkdtemp replaces the X characters in the array itself, so the name is copied to s_folder
        // only after the call.
        ASSERT_NE(mkdtemp(folder), nullptr);
        s_folder = folder;
        for (const test_file_t *file : {&kMainFile, &kSecondFile, &kHeavyFile}) {
            char command[1024];
            // Four seconds at 30 frames give 120 pictures with a key frame at least every 30, so a
            // client that waits for the next one waits about a second. Without B-frames the
            // pictures are sent in the order they are shown.
            snprintf(command, sizeof(command),
                     "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=%dx%d:rate=%d%s -t 4 "
                     "-c:v libx264 -pix_fmt yuv420p -threads 1 -bf 0 -g 30 %s '%s/%s'",
                     file->width, file->height, kFps, file->filter, file->quality, folder, file->name);
            ASSERT_EQ(system(command), 0) << command;
        }
    }

    static void TearDownTestSuite()
    {
        if (s_folder.empty()) return;
        std::string command = "rm -rf '" + s_folder + "'";
        if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", s_folder.c_str());
        // Emptied so that the next suite makes its own folder; SetUpTestSuite takes a non-empty
        // name to mean that the clips are present.
        s_folder.clear();
    }

    void SetUp() override
    {
        setenv("PELMORA_RTSP_PORT", "0", 1);
        // Each test process takes its own RTP range, so that ctest -j runs them side by side.
        std::string base = std::to_string(20000 + (getpid() % 2000) * 20);
        setenv("PELMORA_RTP_PORT_BASE", base.c_str(), 1);
        s_key_frame_requests = 0;
        rtspserver_cmd_register();
        sdk_cmd_register(SDK_CMD_CAMERA_VENC_REQUEST_IDR, on_key_frame_request, 1);
        sdk_cmd_register(SDK_CMD_CAMERA_VENC_CHN_PARAM_GET, on_channel_info, 1);
    }

    void TearDown() override
    {
        rtsp_server_set_media_down_hook(nullptr);
        rtsp_server_set_session_timeout_s(0);
        s_key_frame_writer = nullptr;
        if (rtsp_server_param_state_get() != 0) {
            sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
            sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
            sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
        }
        fWriters.clear();
        sdk_cmd_unregister(SDK_CMD_CAMERA_VENC_REQUEST_IDR);
        sdk_cmd_unregister(SDK_CMD_CAMERA_VENC_CHN_PARAM_GET);
        unsetenv("PELMORA_RTSP_MAX_CLIENTS");
        unsetenv("PELMORA_RTSP_HEAD_TIMEOUT_MS");
    }

    // Leaves the server prepared but not listening. The first added session starts it, or an
    // explicit start command.
    void initAndPrepare()
    {
        sdk_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr);
        sdk_cmd_impl(SDK_CMD_RTSP_SERVER_PREPARE, nullptr);
    }

    static std::vector<h264_access_unit_t> loadUnits(const test_file_t &file)
    {
        std::vector<h264_access_unit_t> units;
        EXPECT_TRUE(h264_file_load((s_folder + "/" + file.name).c_str(), &units));
        return units;
    }

    // A ring of channel `channel` written from `file`, as a camera channel.
    H264RingWriter *startWriter(int channel, const test_file_t &file)
    {
        char id[32], ring[32];
        snprintf(id, sizeof(id), "cam_id_h264_chn%d", channel);
        snprintf(ring, sizeof(ring), "name_h264_chn%d", channel);
        fWriters.push_back(std::make_unique<H264RingWriter>(loadUnits(file), id, ring, kFps, kRingSize,
                                                            file.width, file.height));
        EXPECT_TRUE(fWriters.back()->start());
        // fWriters keeps ownership, and the pointer holds until TearDown. Adding more writers does
        // not move this one, because the vector stores pointers.
        return fWriters.back().get();
    }

    static rtspserver_param_t videoRecord(int channel)
    {
        rtspserver_param_t param;
        memset(&param, 0, sizeof(param));
        // The init call supplies the defaults, so it has to come before the settings below or it
        // could overwrite them.
        rtspserver_param_init(&param);
        snprintf(param.stream_name, sizeof(param.stream_name), "stream_chn%d.h264", channel);
        snprintf(param.shm_id, sizeof(param.shm_id), "rtsp_id_h264_chn%d", channel);
        snprintf(param.shm_name, sizeof(param.shm_name), "name_h264_chn%d", channel);
        param.frame_rate = kFps;
        param.stream_buf_size = static_cast<int32_t>(kRingSize);
        return param;
    }

    // A record with video switched off. As it stands it publishes a session without streams; the
    // audio test switches audio on in it.
    static rtspserver_param_t emptyRecord(const char *name)
    {
        rtspserver_param_t param;
        memset(&param, 0, sizeof(param));
        rtspserver_param_init(&param);
        snprintf(param.stream_name, sizeof(param.stream_name), "%s", name);
        param.video_enable = 0;
        return param;
    }

    // Takes the record by value because the command wants a pointer to a writable one. The result
    // is dropped here, so tests that care about it call sdk_cmd_impl themselves.
    static void addSession(rtspserver_param_t param) { sdk_cmd_impl(SDK_CMD_RTSP_SERVER_ADD_SMS, &param); }

    // The port is asked for at each call, since a stop and a new start can change it. While the
    // server does not listen the port is 0 and the address leads nowhere.
    static std::string url(const std::string &name)
    {
        return "rtsp://127.0.0.1:" + std::to_string(rtsp_server_bound_port()) + "/" + name;
    }

    // Asks on a connection of its own and returns the RTSP status. A server that cannot be reached
    // gives -1, which no status equals.
    static int describeStatus(const std::string &name)
    {
        RtspTestClient client;
        if (!client.connect(rtsp_server_bound_port())) return -1;
        return client.request("DESCRIBE", url(name), "Accept: application/sdp\r\n").status;
    }

    // Counts what the server publishes, which can be more than the table of records holds.
    static int32_t publishedSessions() { return CRtspServer::GetInstance()->SessionCount(); }

    static std::string s_folder;
    std::vector<std::unique_ptr<H264RingWriter>> fWriters;
};

std::string RtspServerTest::s_folder;

// ---- playing

class RtspTransportTest : public RtspServerTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(RtspTransportTest, ClientPlaysTheChannelWithItsCodecSizeAndFrames)
{
    initAndPrepare();
    startWriter(0, kMainFile);
    addSession(videoRecord(0));
    // Sixty packets are about two seconds of stream. All of them have to decode, so the first one
    // that the client gets should belong to a key frame.
    std::map<std::string, std::string> result = probe(url("stream_chn0.h264"), GetParam(), 60);
    EXPECT_EQ(result["codec_name"], "h264");
    EXPECT_EQ(result["width"], "320");
    EXPECT_EQ(result["height"], "240");
    EXPECT_EQ(result["nb_read_frames"], "60");
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspTransportTest, ::testing::Values("tcp", "udp"));

TEST_F(RtspServerTest, TwoSessionsServeTheirOwnRings)
{
    initAndPrepare();
    startWriter(0, kMainFile);
    startWriter(1, kSecondFile);
    addSession(videoRecord(0));
    addSession(videoRecord(1));
    std::map<std::string, std::string> first, second;
    // The second player runs at the same time on the other transport, so a mix-up between the two
    // sessions would show in the sizes. Each thread writes its own map, and the join comes before
    // either is checked.
    std::thread other([&] { second = probe(url("stream_chn1.h264"), "udp", 30); });
    first = probe(url("stream_chn0.h264"), "tcp", 30);
    other.join();
    EXPECT_EQ(first["width"], "320");
    EXPECT_EQ(first["nb_read_frames"], "30");
    EXPECT_EQ(second["width"], "176");
    EXPECT_EQ(second["height"], "144");
    EXPECT_EQ(second["nb_read_frames"], "30");
}

TEST_F(RtspServerTest, SixteenClientsAtOnceAllReceiveTheStream)
{
    initAndPrepare();
    // Clients that join a running stream decode from the key frame their PLAY asks for.
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    // The results get their full size up front, and each thread fills one element, so no lock is
    // needed.
    std::vector<std::map<std::string, std::string>> results(16);
    std::vector<std::thread> players;
    for (size_t i = 0; i < results.size(); i++) {
        players.emplace_back([&, i] { results[i] = probe(url("stream_chn0.h264"), i % 2 ? "udp" : "tcp", 30); });
    }
    for (std::thread &player : players) player.join();
    // How many of the packets come before the key frame depends on the
    // machine's load; every client must decode from one.
    for (size_t i = 0; i < results.size(); i++) {
        EXPECT_EQ(results[i]["codec_name"], "h264") << "client " << i;
        // A client that got no answer has an empty string here, which atoi turns into 0, so it
        // fails the check like one that decoded nothing.
        EXPECT_GE(atoi(results[i]["nb_read_frames"].c_str()), 1) << "client " << i << " decoded nothing";
    }
}

TEST_F(RtspServerTest, PlayAsksOnceForAKeyFrameAndStartsAtTheLiveEdge)
{
    initAndPrepare();
    H264RingWriter *writer = startWriter(0, kMainFile);
    s_key_frame_writer = writer;
    addSession(videoRecord(0));
    RtspTestClient client;
    ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
    std::string session = client.describeAndSetup(url("stream_chn0.h264"));
    ASSERT_FALSE(session.empty());
    // Two seconds of frames pile up in the ring before the PLAY.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The first DESCRIBE of a stream asks for the key frame that describes it.
    const int requests_before_play = s_key_frame_requests.load();
    EXPECT_LE(requests_before_play, 1);
    uint64_t put_before_play = writer->framesPut();
    ASSERT_EQ(client.play(url("stream_chn0.h264"), session).status, 200);
    rtp_stats_t stats = client.readRtp(8000, 10);
    uint64_t put_since_play = writer->framesPut() - put_before_play;
    EXPECT_EQ(s_key_frame_requests.load(), requests_before_play + 1);
    EXPECT_EQ(s_key_frame_payload[0].load(), 0u);
    EXPECT_EQ(s_key_frame_payload[1].load(), 1u);
    EXPECT_EQ(stats.frames, 10);
    // Every frame sent was put after the PLAY: none of the 60 that waited went
    // out. The last one may arrive before the writer has counted it.
    EXPECT_LE(static_cast<uint64_t>(stats.frames), put_since_play + 1);
    EXPECT_TRUE(stats.nal_types.count(5)) << "the stream starts with a key frame";
}

TEST_F(RtspServerTest, FrameBeginningWithSeiIsDroppedWhole)
{
    initAndPrepare();
    H264RingWriter *writer = startWriter(0, kMainFile);
    s_key_frame_writer = writer;
    // Every frame but the key frames begins with an SEI unit.
    std::vector<h264_access_unit_t> units = loadUnits(kMainFile);
    static const uint8_t sei[] = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80};
    for (h264_access_unit_t &unit : units) {
        // Units that open a key frame stay as they are, so the stream still holds frames that have
        // to go out.
        if (!unit.key) unit.data.insert(unit.data.begin(), sei, sei + sizeof(sei));
    }
    // The units are replaced before the session exists. The unchanged frames that the writer put
    // until now lie behind the live edge, where PLAY begins.
    writer->setUnits(units);
    addSession(videoRecord(0));
    RtspTestClient client;
    ASSERT_TRUE(client.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264")));
    // Key frames are all that can arrive here, so the read allows 6 seconds for 3 of them.
    rtp_stats_t stats = client.readRtp(6000, 3);
    EXPECT_GE(stats.frames, 1);
    EXPECT_TRUE(stats.nal_types.count(5));
    // Type 1 is a slice of a picture that is not a key frame. It would turn up if the SEI unit
    // alone were removed and the rest of its frame sent.
    EXPECT_EQ(stats.nal_types.count(1), 0u) << "a slice of a frame that began with SEI went out";
    EXPECT_EQ(stats.nal_types.count(6), 0u);
}

// Holds a media that goes down in the window where the engine still keeps
// it, until the test lets it go (bounded, so that a failing test ends).
struct media_down_hold_t {
    std::mutex lock;
    std::condition_variable cond;
    bool entered = false;
    bool released = false;
};
static media_down_hold_t s_hold;

static void hold_media_down() {
    std::unique_lock<std::mutex> lock(s_hold.lock);
    s_hold.entered = true;
    s_hold.cond.notify_all();
    s_hold.cond.wait_for(lock, std::chrono::seconds(15), [] { return s_hold.released; });
}

static void release_media_down() {
    rtsp_server_set_media_down_hook(nullptr);
    std::lock_guard<std::mutex> lock(s_hold.lock);
    s_hold.released = true;
    s_hold.cond.notify_all();
}

// The last client leaves and the next one comes while its media is going
// down: the window is held open on purpose, so that every round meets it.
TEST_F(RtspServerTest, ClientRightAfterTheLastOneLeftGetsTheStream)
{
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    for (int round = 0; round < 2; round++) {
        RtspTestClient last;
        ASSERT_TRUE(last.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264"))) << "round " << round;
        ASSERT_GE(last.readRtp(8000, 1).frames, 1) << "round " << round;
        {
            std::lock_guard<std::mutex> lock(s_hold.lock);
            s_hold.entered = s_hold.released = false;
        }
        rtsp_server_set_media_down_hook(hold_media_down);
        last.close();
        bool entered;
        {
            std::unique_lock<std::mutex> lock(s_hold.lock);
            entered = s_hold.cond.wait_for(lock, std::chrono::seconds(10), [] { return s_hold.entered; });
        }
        if (!entered) release_media_down();
        ASSERT_TRUE(entered) << "round " << round << ": the media did not go down";
        // Its media is going down and still in the engine's cache.
        RtspTestClient next;
        bool plays = next.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264"));
        int frames = plays ? next.readRtp(8000, 1).frames : 0;
        std::string probed = probe(url("stream_chn0.h264"), "tcp", 5)["codec_name"];
        release_media_down();
        EXPECT_TRUE(plays) << "round " << round << ": a client in the window was refused";
        EXPECT_GE(frames, 1) << "round " << round;
        EXPECT_EQ(probed, "h264") << "round " << round << ": a player in the window was refused";
    }
    // Every client left (those that described a playing media too): the media goes, with its sources.
    for (int i = 0; i < 50 && LiveFramedSource::liveSources() != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(LiveFramedSource::liveSources(), 0) << "a media outlived its last client";
}

// Units of `file` with only its first key frame: natural key frames come once
// per loop (4 s), so a key frame soon after a PLAY is one that was asked for.
std::vector<h264_access_unit_t> one_key_frame_per_loop(std::vector<h264_access_unit_t> units) {
    std::vector<h264_access_unit_t> kept;
    for (h264_access_unit_t &unit : units) {
        if (!unit.key || kept.empty()) kept.push_back(std::move(unit));
    }
    return kept;
}

TEST_F(RtspServerTest, PlayersStartAtTheKeyFrameTheyAskedFor) {
    initAndPrepare();
    H264RingWriter *writer = startWriter(0, kMainFile);
    writer->setUnits(one_key_frame_per_loop(loadUnits(kMainFile)));
    s_key_frame_writer = writer;
    addSession(videoRecord(0));
    RtspTestClient first;
    ASSERT_TRUE(first.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264")));
    rtp_stats_t alone = first.readRtp(8000, 5);
    EXPECT_EQ(alone.first_slice_type, 5) << "the first picture after the PLAY is not a key frame";
    std::atomic<bool> playing{true};
    std::thread keep_reading([&] {
        while (playing) first.readRtp(100);
    });
    // A joiner of the running stream: the frames already on their way reach
    // it first, then the key frame its PLAY asked for, long before the next
    // natural one (120 frames on).
    RtspTestClient joiner;
    ASSERT_TRUE(joiner.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264")));
    rtp_stats_t joined = joiner.readRtp(8000, 60);
    playing = false;
    keep_reading.join();
    EXPECT_GE(joined.frames_before_first_idr, 0) << "no key frame within 60 frames of the PLAY";
    EXPECT_LT(joined.frames_before_first_idr, 30);
}

TEST_F(RtspServerTest, RtpTimesStepByTheFrameLengthOfTheCaptureClock) {
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    RtspTestClient client;
    ASSERT_TRUE(client.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264")));
    rtp_stats_t stats = client.readRtp(10000, 90);
    ASSERT_EQ(stats.frames, 90);
    int off = 0;
    std::string steps;
    for (size_t i = 1; i < stats.frame_rtp_times.size(); i++) {
        uint32_t step = stats.frame_rtp_times[i] - stats.frame_rtp_times[i - 1];
        if (step != 90000 / kFps) off++;
        if (steps.size() < 200) steps += std::to_string(step) + " ";
    }
    EXPECT_EQ(off, 0) << "steps: " << steps;
    // RTCP still maps RTP time to the wall clock: a frame's RTP time is the
    // one the sender report gives its arrival, less its way here (well under
    // half a second on loopback, whatever the load).
    rtp_stats_t reported = client.readRtp(8000);
    ASSERT_NE(reported.sr_wall_us, 0) << "no sender report in 8 s";
    ASSERT_FALSE(reported.frame_rtp_times.empty());
    const int64_t arrival = reported.frame_arrivals_wall_us.back();
    const int64_t predicted =
        int64_t(reported.sr_rtp_time) + (arrival - reported.sr_wall_us) * 90 / 1000;
    const int64_t behind = int32_t(uint32_t(predicted) - reported.frame_rtp_times.back());
    EXPECT_GE(behind, -9000) << "a frame stamped 100 ms or more after it arrived";
    EXPECT_LT(behind, 45000) << "the RTP time is " << behind / 90 << " ms off the wall clock";
    // A player reads the rate from the time stamps.
    std::map<std::string, std::string> rate =
        probe(url("stream_chn0.h264"), "tcp", 60, "stream=r_frame_rate,avg_frame_rate");
    EXPECT_EQ(rate["r_frame_rate"], "30/1");
    EXPECT_EQ(rate["avg_frame_rate"], "30/1");
}

TEST_F(RtspServerTest, DescribeCarriesProfileLevelAndBitRate) {
    initAndPrepare();
    startWriter(0, kMainFile);
    addSession(videoRecord(0));
    const std::vector<uint8_t> key = loadUnits(kMainFile).front().data;
    ASSERT_GE(key.size(), 8u);
    ASSERT_EQ(key[4] & 0x1F, 7) << "the key frame begins with its SPS";
    char profile[64];
    snprintf(profile, sizeof(profile), "profile-level-id=%02x%02x%02x", key[5], key[6], key[7]);
    RtspTestClient client;
    ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
    rtsp_reply_t describe = client.request("DESCRIBE", url("stream_chn0.h264"), "Accept: application/sdp\r\n");
    ASSERT_EQ(describe.status, 200);
    size_t fmtp = describe.body.find("a=fmtp:96 ");
    ASSERT_NE(fmtp, std::string::npos) << describe.body;
    std::string line = describe.body.substr(fmtp, describe.body.find('\r', fmtp) - fmtp);
    EXPECT_NE(line.find(profile), std::string::npos) << line;
    EXPECT_NE(line.find("sprop-parameter-sets="), std::string::npos) << line;
    EXPECT_NE(describe.body.find("b=AS:" + std::to_string(kBitRateKbps) + "\r\n"), std::string::npos) << describe.body;
    // ffprobe takes the description as it is.
    EXPECT_EQ(probe(url("stream_chn0.h264"), "tcp", 10)["nb_read_frames"], "10");
}

// The parameter sets are learned once: after the last client left, a new
// client is described at once, even while no key frame comes.
TEST_F(RtspServerTest, DescribeAfterTheLastClientLeftNeedsNoNewKeyFrame) {
    initAndPrepare();
    H264RingWriter *writer = startWriter(0, kMainFile);
    s_key_frame_writer = writer;
    addSession(videoRecord(0));
    ASSERT_EQ(probe(url("stream_chn0.h264"), "tcp", 5)["nb_read_frames"], "5");
    std::vector<h264_access_unit_t> slices;
    for (h264_access_unit_t &unit : loadUnits(kMainFile)) {
        if (!unit.key) slices.push_back(std::move(unit));
    }
    writer->setUnits(slices);
    s_key_frame_writer = nullptr;  // an encoder that ignores requests
    for (int round = 0; round < 2; round++) {
        RtspTestClient client;
        ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
        rtsp_reply_t describe = client.request("DESCRIBE", url("stream_chn0.h264"), "Accept: application/sdp\r\n");
        EXPECT_EQ(describe.status, 200) << "round " << round;
        EXPECT_NE(describe.body.find("sprop-parameter-sets="), std::string::npos) << describe.body;
    }
}

// The engine hands buffers between threads under locks that ThreadSanitizer
// does not see (GLib's own); reading a field of one here is no race.
__attribute__((no_sanitize("thread"))) GstClockTime buffer_pts(GstBuffer *buffer) { return GST_BUFFER_PTS(buffer); }

// A buffer pushed while its pipeline is starting can be stamped with the whole
// clock time instead of the running time, and then holds the stream for hours:
// the source leaves the frames in the ring until the pipeline runs.
TEST_F(RtspServerTest, SourcePushesOnlyWhileItsPipelineRuns)
{
    gst_init(nullptr, nullptr);
    startWriter(0, kMainFile);
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=src is-live=true do-timestamp=true format=time "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au ! fakesink name=sink sync=true signal-handoffs=true",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement *appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    struct sunk_t {
        std::atomic<int> buffers{0};
        std::atomic<uint64_t> first_pts{GST_CLOCK_TIME_NONE};
    } sunk;
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement *, GstBuffer *buffer, GstPad *, gpointer data) {
                         sunk_t *seen = static_cast<sunk_t *>(data);
                         if (seen->buffers++ == 0) seen->first_pts = buffer_pts(buffer);
                     }),
                     &sunk);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);

    std::shared_ptr<H264MainVideoSource> source =
        H264MainVideoSource::createNew("rtsp_id_h264_chn0", "name_h264_chn0", kRingSize, kFps);
    source->startGettingFrames(appsrc);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc)), 0u)
        << "frames pushed into a pipeline that does not run";

    // What the server does for a prepared media and a client's PLAY.
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    source->mediaPrepared();
    source->startPlaying();
    for (int i = 0; i < 500 && sunk.buffers < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(sunk.buffers.load(), 3) << "the running pipeline got no frames";
    // Stamped with the running time: seconds at most, not the clock's hours.
    EXPECT_LT(sunk.first_pts.load(), 10 * GST_SECOND);

    source->retire();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(appsrc);
    gst_object_unref(pipeline);
}

TEST_F(RtspServerTest, RingWithoutParameterSetsFailsTheDescribeAndOthersPlayOn)
{
    initAndPrepare();
    startWriter(0, kMainFile);
    addSession(videoRecord(0));
    addSession(videoRecord(5));  // nobody writes channel 5
    int silent_status = 0;
    // The request for the silent channel runs beside the player, so waiting for parameter sets
    // that do not come must not hold up the other session. The status is a plain int because it is
    // read after the join.
    std::thread silent([&] { silent_status = describeStatus("stream_chn5.h264"); });
    std::map<std::string, std::string> result = probe(url("stream_chn0.h264"), "tcp", 30);
    silent.join();
    EXPECT_EQ(result["nb_read_frames"], "30");
    // The check is for an error status, so the -1 of a failed connection does not pass for the
    // expected refusal.
    EXPECT_GE(silent_status, 400);
    // Once the channel's encoder runs, the session plays: the failure is not kept.
    startWriter(5, kSecondFile);
    EXPECT_EQ(probe(url("stream_chn5.h264"), "tcp", 10)["nb_read_frames"], "10");
}

// ---- module functions

TEST_F(RtspServerTest, StateCommandFollowsEveryModuleFunction)
{
    struct step_t {
        uint32_t command;
        int state;
        bool listening;
    };
    // The steps are cumulative: each starts from the state that the one before it left. Prepare
    // keeps the state at INIT, a repeated start or stop still returns 0, and the final uninit has
    // to stop a listening server by itself.
    const step_t steps[] = {
        {SDK_CMD_RTSP_SERVER_INIT, RTSP_SERVER_STATE_INIT, false},
        {SDK_CMD_RTSP_SERVER_PREPARE, RTSP_SERVER_STATE_INIT, false},
        {SDK_CMD_RTSP_SERVER_START, RTSP_SERVER_STATE_START, true},
        {SDK_CMD_RTSP_SERVER_START, RTSP_SERVER_STATE_START, true},  // "alread start"
        {SDK_CMD_RTSP_SERVER_STOP, RTSP_SERVER_STATE_STOP, false},
        {SDK_CMD_RTSP_SERVER_STOP, RTSP_SERVER_STATE_STOP, false},  // "alread stop"
        {SDK_CMD_RTSP_SERVER_START, RTSP_SERVER_STATE_START, true},
        {SDK_CMD_RTSP_SERVER_UNINIT, RTSP_SERVER_STATE_UNINIT, false},
    };
    for (const step_t &step : steps) {
        EXPECT_EQ(sdk_cmd_impl(step.command, nullptr), 0) << "command " << step.command;
        EXPECT_EQ(state_by_command(), step.state) << "after command " << step.command;
        EXPECT_EQ(rtsp_server_bound_port() != 0, step.listening) << "after command " << step.command;
    }
}

TEST_F(RtspServerTest, FirstAddAfterPrepareStartsTheServer)
{
    initAndPrepare();
    startWriter(0, kMainFile);
    addSession(videoRecord(0));
    EXPECT_EQ(state_by_command(), RTSP_SERVER_STATE_START);
    EXPECT_STREQ(rtsp_server_sms_slot(0)->stream_name, "stream_chn0.h264");
    // The unknown name below answers 404, so the 200 comes from the published session and not from
    // a server that accepts every name.
    EXPECT_EQ(describeStatus("stream_chn0.h264"), 200);
    EXPECT_EQ(describeStatus("stream_chn9.h264"), 404);
}

// A port held by another program: the first add says which port and which
// setting moves it, publishes nothing, and a later add starts the server once
// the port is free.
TEST_F(RtspServerTest, PortInUseIsNamedAndTheAddFails) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof(address);
    // The bind used port 0, so the number that the system picked has to be read back before it can
    // be handed to the server.
    getsockname(holder, reinterpret_cast<struct sockaddr *>(&address), &len);
    std::string port = std::to_string(ntohs(address.sin_port));
    // Replaces the 0 from SetUp, and does so before the module is initialised. The next SetUp sets
    // it back.
    setenv("PELMORA_RTSP_PORT", port.c_str(), 1);
    initAndPrepare();
    startWriter(0, kMainFile);
    rtspserver_param_t param = videoRecord(0);
    // Standard output is captured around the add alone, so the text searched below comes from that
    // call.
    testing::internal::CaptureStdout();
    int32_t result = sdk_cmd_impl(SDK_CMD_RTSP_SERVER_ADD_SMS, &param);
    std::string console = testing::internal::GetCapturedStdout();
    // Closed before the checks, so the port is free again for the second add.
    close(holder);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(rtsp_server_listen_failed(), 1);
    EXPECT_NE(state_by_command(), RTSP_SERVER_STATE_START);
    EXPECT_NE(console.find("cannot listen on port " + port + "; PELMORA_RTSP_PORT sets another port"),
              std::string::npos)
        << console;
    EXPECT_EQ(rtsp_server_sms_slot(0)->stream_name[0], '\0') << "a session that nobody can reach is recorded";

    // The same record is added again without a new init or prepare, so the failed attempt must
    // leave the module ready to start.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_RTSP_SERVER_ADD_SMS, &param), 0);
    EXPECT_EQ(rtsp_server_listen_failed(), 0);
    EXPECT_EQ(state_by_command(), RTSP_SERVER_STATE_START);
    EXPECT_EQ(describeStatus("stream_chn0.h264"), 200);
}

TEST_F(RtspServerTest, AddWithoutVideoPublishesAnEmptySession)
{
    initAndPrepare();
    addSession(emptyRecord("nothing.h264"));
    EXPECT_EQ(publishedSessions(), 1);
    EXPECT_STREQ(rtsp_server_sms_slot(0)->stream_name, "nothing.h264");
    EXPECT_EQ(describeStatus("nothing.h264"), 200) << "described, with no stream in it";
}

TEST_F(RtspServerTest, NinthAddIsPublishedButNotRecorded)
{
    initAndPrepare();
    // The table has RTSP_SERVER_SMS_MAX slots and one session more is added. The server itself
    // takes it, which is why the two counts differ from here on.
    for (int i = 0; i < 9; i++) {
        std::string name = "session" + std::to_string(i);
        addSession(emptyRecord(name.c_str()));
    }
    EXPECT_EQ(publishedSessions(), 9);
    for (int i = 0; i < RTSP_SERVER_SMS_MAX; i++) {
        EXPECT_EQ(std::string(rtsp_server_sms_slot(i)->stream_name), "session" + std::to_string(i));
    }
    // Delete-all goes through the table, so it withdraws the recorded sessions and does not know
    // about the last one.
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    EXPECT_EQ(publishedSessions(), 1) << "the unrecorded ninth stays published";
    for (int i = 0; i < RTSP_SERVER_SMS_MAX; i++) EXPECT_EQ(rtsp_server_sms_slot(i)->stream_name[0], '\0');
    // Any answer but 404 shows that the name is still published.
    EXPECT_NE(describeStatus("session8"), 404);
    EXPECT_EQ(describeStatus("session0"), 404);
    // Delete-all of an empty table changes nothing.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr), 0);
    EXPECT_EQ(publishedSessions(), 1);
}

TEST_F(RtspServerTest, DeleteAllWithdrawsAndEndsPlayingClients)
{
    initAndPrepare();
    startWriter(0, kMainFile);
    addSession(videoRecord(0));
    RtspTestClient client;
    ASSERT_TRUE(client.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264")));
    // The client has to be receiving before the withdrawal; otherwise the closed connection would
    // not show that a running stream was ended.
    EXPECT_GT(client.readRtp(1000).frames, 0);
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    EXPECT_EQ(publishedSessions(), 0);
    EXPECT_TRUE(client.waitClosedByPeer(5000));
    EXPECT_EQ(describeStatus("stream_chn0.h264"), 404);
    // The sources are released on the server's threads after the connection has closed, so the
    // count is polled for up to 50 * 100 ms = 5 seconds.
    for (int i = 0; i < 50 && LiveFramedSource::liveSources() != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(LiveFramedSource::liveSources(), 0);
}

TEST_F(RtspServerTest, StopAndStartAgainServesANewEmptyServer)
{
    initAndPrepare();
    startWriter(0, kMainFile);
    addSession(videoRecord(0));
    EXPECT_EQ(probe(url("stream_chn0.h264"), "tcp", 10)["nb_read_frames"], "10");
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
    EXPECT_EQ(rtsp_server_bound_port(), 0);
    // Checked at once and without polling: the stop command must not return while a source is
    // still alive.
    EXPECT_EQ(LiveFramedSource::liveSources(), 0);
    EXPECT_STREQ(rtsp_server_sms_slot(0)->stream_name, "stream_chn0.h264") << "stop keeps the table";
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_START, nullptr);
    ASSERT_NE(rtsp_server_bound_port(), 0);
    // The table kept its record, but the new server starts with nothing published, so a name in
    // the table is no proof that it can be played.
    EXPECT_EQ(publishedSessions(), 0);
    EXPECT_EQ(describeStatus("stream_chn0.h264"), 404);
    // Clears the record left from before the stop, so that the same session can be added to an
    // empty table.
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
    addSession(videoRecord(0));
    EXPECT_EQ(probe(url("stream_chn0.h264"), "udp", 10)["nb_read_frames"], "10");
}

TEST_F(RtspServerTest, StartFailsWithoutWaitingWhenThePortIsTaken)
{
    initAndPrepare();
    // Started by command and without a session, just to learn a port number that the system had
    // free.
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_START, nullptr);
    int taken = rtsp_server_bound_port();
    ASSERT_NE(taken, 0);
    CRtspServer *server = CRtspServer::GetInstance();
    // A second server object cannot be made; the same one asked for the busy port fails its start.
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
    // Hold the port with a plain listener.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(taken));
    int one = 1;
    // The server has just given up this port. SO_REUSEADDR lets the bind succeed even if the
    // system still keeps old connections on it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // The object is already created from the prepare, and a second Create is refused, so it has to
    // be destroyed before it can take a fixed port.
    server->Destory();
    ASSERT_TRUE(server->Create(static_cast<uint16_t>(taken)));
    EXPECT_FALSE(server->Start());
    EXPECT_EQ(rtsp_server_bound_port(), 0);
    close(fd);
    // The object starts without another Create once the port is free, so a failed start leaves it
    // intact.
    EXPECT_TRUE(server->Start());
}

TEST_F(RtspServerTest, WrapperRefusesSessionsWithoutARunningServer)
{
    void *instance = rtspsvr_wrap_instance();
    struct case_t {
        const char *when;
        std::function<void()> step;
    };
    // Each step builds on the one before: nothing created, then created but not started, then
    // started and stopped. Adding and deleting have to be refused in all three.
    const case_t cases[] = {
        {"before prepare", [] { rtspsvr_wrap_reclaim(rtspsvr_wrap_instance()); }},
        {"before start", [] { rtspsvr_wrap_prepare(rtspsvr_wrap_instance(), 0); }},
        {"after stop", [] {
             rtspsvr_wrap_start(rtspsvr_wrap_instance());
             rtspsvr_wrap_stop(rtspsvr_wrap_instance());
         }},
    };
    for (const case_t &c : cases) {
        c.step();
        EXPECT_EQ(rtspsvr_wrap_add_sms(instance, "s", 0, 1, 8000, 16, 1, 1, 0, 30, "id", "ring",
                                       kRingSize, 30),
                  -1)
            << c.when;
        EXPECT_EQ(rtspsvr_wrap_del_sms(instance, "s"), -1) << c.when;
    }
    // The stop in the last case leaves the server created, so this Create meets an existing one.
    // The first reclaim below removes it, and the second finds nothing.
    EXPECT_EQ(rtspsvr_wrap_prepare(instance, 0), -1) << "a second Create is refused";
    EXPECT_EQ(rtspsvr_wrap_reclaim(instance), 0);
    EXPECT_EQ(rtspsvr_wrap_reclaim(instance), -1) << "a second Destory is refused";
}

TEST_F(RtspServerTest, UninitWithdrawsRecordedSessionsFirst)
{
    initAndPrepare();
    addSession(emptyRecord("a"));
    addSession(emptyRecord("b"));
    sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
    EXPECT_EQ(state_by_command(), RTSP_SERVER_STATE_UNINIT);
    // The test sent no delete-all, so the empty slot shows that uninit cleared the table by
    // itself.
    EXPECT_EQ(rtsp_server_sms_slot(0)->stream_name[0], '\0');
    EXPECT_EQ(rtsp_server_bound_port(), 0);
}

// ---- faults closed at our layer

// A TCP player reading on a thread of its own, so that a test can ask, while
// something else goes on, whether frames keep coming.
class BackgroundPlayer {
public:
    // A failed ASSERT leaves the test with the thread still running, and destroying a joinable
    // std::thread ends the program. Stopping here covers that path.
    ~BackgroundPlayer() { stop(); }

    bool start(int port, const std::string &url, const std::string &user = "", const std::string &password = "") {
        if (!user.empty()) fClient.setCredentials(user, password);
        if (!fClient.startPlaying(port, url)) return false;
        fRun = true;
        fThread = std::thread([this] {
            while (fRun) {
                rtp_stats_t stats = fClient.readRtp(50);
                fFrames += stats.frames;
                if (stats.nal_types.count(5)) fKeyFrames++;
            }
        });
        return true;
    }
    void stop() {
        fRun = false;
        if (fThread.joinable()) fThread.join();
        fClient.close();
    }
    int frames() const { return fFrames.load(); }
    // True once `count` more frames came within `timeout_ms`.
    bool waitFrames(int count, int timeout_ms) const {
        int target = fFrames.load() + count;
        int64_t deadline = mono_clock_us() + static_cast<int64_t>(timeout_ms) * 1000;
        while (fFrames.load() < target && mono_clock_us() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fFrames.load() >= target;
    }

private:
    RtspTestClient fClient;
    std::thread fThread;
    std::atomic<bool> fRun{false};
    std::atomic<int> fFrames{0};
    std::atomic<int> fKeyFrames{0};
};

TEST_F(RtspServerTest, AnotherConnectionCannotControlASession)
{
    initAndPrepare();
    startWriter(0, kMainFile);
    addSession(videoRecord(0));
    RtspTestClient owner;
    ASSERT_TRUE(owner.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264")));
    ASSERT_GT(owner.readRtp(500).frames, 0);

    const char *methods[] = {"PLAY", "PAUSE", "GET_PARAMETER", "TEARDOWN"};
    // The other connection knows the right session id, so it is refused because of where the
    // request comes from. Status 454 means that the session was not found.
    for (const char *method : methods) {
        RtspTestClient intruder;
        ASSERT_TRUE(intruder.connect(rtsp_server_bound_port()));
        EXPECT_EQ(intruder.request(method, url("stream_chn0.h264"), "Session: " + owner.session() + "\r\n").status, 454)
            << method;
    }
    // More than 10 of about 30 frames in a second have to arrive after the four attempts, TEARDOWN
    // among them.
    EXPECT_GT(owner.readRtp(1000).frames, 10) << "the owner's stream went on";
    // The owner's own TEARDOWN is still accepted, so the refusals did not remove the session.
    EXPECT_EQ(owner.request("TEARDOWN", url("stream_chn0.h264"), "Session: " + owner.session() + "\r\n").status, 200);
}

TEST_F(RtspServerTest, SetupWithoutDescribeCostsThePlayingClientNothing) {
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    BackgroundPlayer player;
    ASSERT_TRUE(player.start(rtsp_server_bound_port(), url("stream_chn0.h264")));
    ASSERT_TRUE(player.waitFrames(5, 10000));
    // Clients that cached the SDP set up at once; the transport may be anything.
    struct case_t {
        const char *transport;  // null: no Transport header
        int status;
    };
    // Status 461 stands for an unsupported transport. The rows cover an unknown protocol, ports
    // above 65535, interleaved channels above 255, an empty header and a missing one. The last row
    // is valid and must still work after the refusals.
    const case_t cases[] = {
        {"FOO/BAR;;;interleaved=x-y",               461},
        {"RTP/AVP;unicast;client_port=70000-70001", 461},
        {"RTP/AVP/TCP;unicast;interleaved=300-301", 461},
        {"",                                        461},
        {nullptr,                                   461},
        {"RTP/AVP/TCP;unicast;interleaved=0-1",     200},
    };
    for (const case_t &c : cases) {
        std::string what = c.transport != nullptr ? c.transport : "(none)";
        RtspTestClient client;
        ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
        std::string headers = c.transport != nullptr ? std::string("Transport: ") + c.transport + "\r\n" : "";
        // The path of the first stream is written out by hand, since a client with a cached SDP
        // does not ask for it again.
        rtsp_reply_t setup = client.request("SETUP", url("stream_chn0.h264") + "/stream=0", headers);
        EXPECT_EQ(setup.status, c.status) << what;
        // The connection stays open, holding what its SETUP got.
        EXPECT_TRUE(player.waitFrames(30, 5000)) << "the player stalled after SETUP with " << what;
        if (setup.status == 200) {
            // The header may carry a parameter, as in "abc;timeout=60", from which "abc" is kept.
            // Without a semicolon find returns npos and the whole value stays.
            std::string session = setup.headers["session"].substr(0, setup.headers["session"].find(';'));
            ASSERT_EQ(client.play(url("stream_chn0.h264"), session).status, 200);
            EXPECT_GE(client.readRtp(8000, 1).frames, 1) << "the client that kept the SDP plays";
        }
    }
}

// A TCP-interleaved reader that stops reading, or reads slower than the
// stream, is closed after a bound (abortively: it does not first drain the
// stale packets queued for it), and the others never wait for it.
struct slow_reader_case_t {
    // In the slow case 256 bytes every 20 ms make at most 12.8 kB per second against a stream of
    // about 170 kB, so the backlog grows all the time.
    const char *name;
    int chunk;  // bytes read per step, 0: none
    // Serves as the limit for the wait in poll and, for a reader that takes data, as the pause
    // after each step.
    int step_ms;
};

class RtspSlowReaderTest : public RtspServerTest, public ::testing::WithParamInterface<slow_reader_case_t> {};

TEST_P(RtspSlowReaderTest, IsClosedWhileTheOthersPlayOn) {
    const slow_reader_case_t &c = GetParam();
    initAndPrepare();
    // The main clip is small enough for a socket to hold a good deal of it; the heavy one fills
    // the buffers early.
    s_key_frame_writer = startWriter(0, kHeavyFile);
    addSession(videoRecord(0));
    BackgroundPlayer others[3];
    for (BackgroundPlayer &other : others) ASSERT_TRUE(other.start(rtsp_server_bound_port(), url("stream_chn0.h264")));
    RtspTestClient slow;
    ASSERT_TRUE(slow.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264"), 64 * 1024));
    std::atomic<bool> closed{false};
    std::thread reader([&] {
        // The reader gives up after 40 seconds, so a connection that is never closed fails the
        // check below and does not hang the test.
        int64_t deadline = mono_clock_us() + 40 * 1000000LL;
        std::vector<char> chunk(static_cast<size_t>(std::max(c.chunk, 1)));
        while (!closed && mono_clock_us() < deadline) {
            // With no events requested, poll still reports POLLERR and POLLHUP. This is how the
            // reader that takes no bytes learns that its connection was reset.
            struct pollfd pfd = {slow.fd(), static_cast<short>(c.chunk > 0 ? POLLIN : 0), 0};
            if (poll(&pfd, 1, c.step_ms) > 0) {
                if (pfd.revents & (POLLERR | POLLHUP)) closed = true;
                // A result of 0 is an orderly end and a negative one an error such as a reset;
                // both count as closed.
                if (c.chunk > 0 && (pfd.revents & POLLIN) && recv(slow.fd(), chunk.data(), chunk.size(), 0) <= 0) {
                    closed = true;
                }
            }
            if (c.chunk > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.step_ms));
        }
    });
    // All the while, each of the others keeps getting frames.
    for (int round = 0; round < 3; round++) {
        for (BackgroundPlayer &other : others) {
            EXPECT_TRUE(other.waitFrames(10, 5000)) << "a playing client waited for the " << c.name << " one";
        }
    }
    reader.join();
    EXPECT_TRUE(closed) << "the " << c.name << " reader is still served";
    for (BackgroundPlayer &other : others) EXPECT_TRUE(other.waitFrames(10, 5000));
}

INSTANTIATE_TEST_SUITE_P(Readers, RtspSlowReaderTest,
                         ::testing::Values(slow_reader_case_t{"stopped", 0, 100}, slow_reader_case_t{"slow", 256, 20}),
                         [](const ::testing::TestParamInfo<slow_reader_case_t> &info) {
                             return std::string(info.param.name);
                         });

// A paused client takes no packets: it is not taken for one that lags.
TEST_F(RtspServerTest, PausedClientIsKeptAndPlaysAgain)
{
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kHeavyFile);
    addSession(videoRecord(0));
    BackgroundPlayer other;  // keeps the stream going
    ASSERT_TRUE(other.start(rtsp_server_bound_port(), url("stream_chn0.h264")));
    RtspTestClient client;
    ASSERT_TRUE(client.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264")));
    // Ten frames first, so that the PAUSE reaches a client that is really receiving.
    ASSERT_EQ(client.readRtp(8000, 10).frames, 10);
    // The connection and its session id stay in use after this request; the second PLAY below
    // needs both.
    ASSERT_EQ(client.request("PAUSE", url("stream_chn0.h264"), "Session: " + client.session() + "\r\n").status, 200);
    // Longer than the lag bound, while the stream goes on for others.
    client.readRtp(6000);
    ASSERT_EQ(client.play(url("stream_chn0.h264"), client.session()).status, 200) << "the paused client was closed";
    EXPECT_GE(client.readRtp(8000, 1).frames, 1);
}

TEST_F(RtspServerTest, ClientThatStopsReadingIsClosedWhileOthersPlayOn)
{
    initAndPrepare();
    startWriter(0, kMainFile);
    addSession(videoRecord(0));
    RtspTestClient stalled;
    ASSERT_TRUE(stalled.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264"), 2048));
    // The stalled client reads nothing from here on.
    RtspTestClient healthy;
    ASSERT_TRUE(healthy.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264")));
    // Five seconds at 30 frames come to about 150. The limit of 90 leaves room for the start and
    // for a loaded machine, but not for a stream that waits on the stalled client.
    rtp_stats_t during = healthy.readRtp(5000);
    EXPECT_GT(during.frames, 90) << "the healthy client's stream stalled too";
    EXPECT_TRUE(stalled.waitClosedByPeer(4000)) << "the stalled client is still served";
}

// Garbage costs its own connection only: sixteen bad connections, held open,
// while sixteen clients play and a new one joins.
TEST_F(RtspServerTest, GarbageConnectionsCostThePlayersNothing) {
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    // The players are held by pointer because they contain a thread and atomics and cannot be
    // moved, and their threads keep the address of the object.
    std::vector<std::unique_ptr<BackgroundPlayer>> players;
    for (int i = 0; i < 16; i++) {
        players.push_back(std::make_unique<BackgroundPlayer>());
        ASSERT_TRUE(players.back()->start(rtsp_server_bound_port(), url("stream_chn0.h264"))) << "player " << i;
    }
    for (auto &player : players) ASSERT_TRUE(player->waitFrames(1, 10000));

    const std::string stream = url("stream_chn0.h264");
    std::string random_bytes(4096, '\0');
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    unsigned seed = 11;
    for (char &byte : random_bytes) byte = static_cast<char>(rand_r(&seed));
    std::string headers;
    for (int i = 0; i < 1000; i++) headers += "X-Header-" + std::to_string(i) + ": value\r\n";
    // One entry for each connection. They include requests without a CSeq, a body announced as
    // 5000 bytes of which 5 arrive, a session id that was not handed out and a stream number that
    // does not exist.
    const std::string garbage[] = {
        random_bytes,
        "DESCRIBE " + stream + " RTSP/1.0\r\nCSeq: 1\r\nX-Long: " + std::string(64 * 1024, 'x') + "\r\n\r\n",
        "OPTIONS " + stream + " RTSP/1.0\r\nCSeq: 1\r\n" + headers + "\r\n",
        "DESCRIBE " + stream + " RTSP/1.0\r\nAccept: application/sdp\r\n\r\n",
        std::string(64 * 1024, '\0'),
        "ANNOUNCE " + stream + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 5000\r\n\r\nv=0\r\n",
        "SETUP " + stream + "/stream=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: FOO/BAR;;;interleaved=x-y\r\n\r\n",
        "SETUP " + stream +
            "/stream=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=70000-70001\r\n\r\n",
        "SETUP " + stream +
            "/stream=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=300-301\r\n\r\n",
        "SETUP " + stream + "/stream=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: \r\n\r\n",
        "SETUP " + stream + "/stream=0 RTSP/1.0\r\nCSeq: 1\r\n\r\n",
        "PLAY " + stream + " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
        "PLAY " + stream + " RTSP/1.0\r\nCSeq: 1\r\nSession: 12345678\r\n\r\n",
        "GET_PARAMETER " + stream + " RTSP/1.0\r\nCSeq: x\r\n\r\n",
        "\r\n\r\n\r\n$\x00\xff\xff",
        "SETUP " + stream + "/stream=9 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
    };
    std::vector<std::unique_ptr<RtspTestClient>> bad;
    for (const std::string &bytes : garbage) {
        // Kept in the vector until the test ends, so whatever the server holds for such a
        // connection stays held while the players are checked.
        bad.push_back(std::make_unique<RtspTestClient>());
        ASSERT_TRUE(bad.back()->connect(rtsp_server_bound_port()));
        bad.back()->sendRaw(bytes);
    }
    // The bad connections stay open; the players go on and a new one plays.
    for (size_t i = 0; i < players.size(); i++) {
        EXPECT_TRUE(players[i]->waitFrames(10, 5000)) << "player " << i << " stalled";
    }
    RtspTestClient late;
    ASSERT_TRUE(late.startPlaying(rtsp_server_bound_port(), stream));
    rtp_stats_t stats = late.readRtp(5000, 1);
    // The read ends at the first frame, so the count is exactly 1 when the stream works and 0 when
    // it does not.
    EXPECT_EQ(stats.frames, 1) << "a client that came after the garbage got no frame";
    for (size_t i = 0; i < players.size(); i++) EXPECT_TRUE(players[i]->waitFrames(1, 5000)) << "player " << i;
}

TEST_F(RtspServerTest, BadClientsLeaveTheServerServingWithoutGrowth)
{
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    // What the server sets up for its first client is in place after this, so it does not count as
    // growth in the comparison below.
    ASSERT_EQ(probe(url("stream_chn0.h264"), "tcp", 10)["nb_read_frames"], "10");  // warm-up
    // A client that plays throughout: the bad ones come and go beside it.
    RtspTestClient player;
    ASSERT_TRUE(player.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264")));
    std::atomic<bool> playing{true};
    std::atomic<int> player_frames{0};
    std::thread player_thread([&] {
        while (playing) player_frames += player.readRtp(200).frames;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The counts are taken while the player is connected. Client and server share this process, so
    // an open connection accounts for a descriptor at each end.
    int threads_before = count_entries("/proc/self/task");
    int fds_before = count_entries("/proc/self/fd");
    long memory_before = resident_kib();

    const std::string huge(256 * 1024, 'A');
    // A hundred rounds over five kinds give 20 of each, so a leak of one descriptor or thread per
    // bad client would stand out clearly.
    for (int round = 0; round < 100; round++) {
        RtspTestClient client;
        ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
        switch (round % 5) {
        case 0:  // connect and go
            break;
        case 1:  // garbage
            // The length is given explicitly: 2 bytes, "garbage", 4 bytes of line ends and 2 more
            // make 15.
            client.sendRaw(std::string("\x01\x02garbage\r\n\r\n\xff\xfe", 15));
            break;
        case 2:  // an oversized request
            client.sendRaw("DESCRIBE " + url("stream_chn0.h264") + " RTSP/1.0\r\nCSeq: 1\r\nX-Big: " + huge + "\r\n\r\n");
            break;
        case 3: {  // vanishes while playing
            // The result is not checked, because this client exists to disappear in the middle of
            // a stream.
            client.startPlaying(rtsp_server_bound_port(), url("stream_chn0.h264"));
            client.readRtp(100);
            break;
        }
        case 4:  // half a request
            client.sendRaw("OPTIONS * RTSP/1.0\r\nCSe");
            break;
        }
        // Closes the socket without a TEARDOWN, so the server has to notice the departure by
        // itself.
        client.close();
    }
    int frames_during = player_frames.load();
    // A new client joins the running stream and decodes from the key frame its PLAY asked for.
    EXPECT_GE(atoi(probe(url("stream_chn0.h264"), "udp", 10)["nb_read_frames"].c_str()), 1);
    EXPECT_GT(player_frames.load(), frames_during) << "the playing client was dropped";
    // The flag, the join and then the close: the thread reads from the same client, which must
    // stay open until it has ended.
    playing = false;
    player_thread.join();
    player.close();
    // Closing connections finish on the engine's threads: give them a moment.
    int fds_after = 0, threads_after = 0;
    // Polls for up to 5 seconds and stops when both counts are down. Two extra threads are
    // tolerated, extra descriptors are not.
    for (int i = 0; i < 50; i++) {
        fds_after = count_entries("/proc/self/fd");
        threads_after = count_entries("/proc/self/task");
        if (fds_after <= fds_before && threads_after <= threads_before + 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(fds_after, fds_before);
    EXPECT_LE(threads_after, threads_before + 2);
    EXPECT_LT(resident_kib() - memory_before, kMemoryGrowthLimitKib);
}

// A UDP session outlives its connection until it times out; then its media,
// sockets and threads go, as if the client had torn it down.
TEST_F(RtspServerTest, UdpSessionsOfClosedConnectionsExpireAndLeaveNothing) {
    rtsp_server_set_session_timeout_s(2);
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    ASSERT_EQ(probe(url("stream_chn0.h264"), "tcp", 10)["nb_read_frames"], "10");  // warm-up
    // The floor of a few samples: the warm-up's media may still be going down.
    auto floor_of = [](const char *dir) {
        int least = count_entries(dir);
        for (int i = 0; i < 10; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            least = std::min(least, count_entries(dir));
        }
        return least;
    };
    int threads_before = floor_of("/proc/self/task");
    int fds_before = floor_of("/proc/self/fd");

    const std::string track = url("stream_chn0.h264") + "/stream=0";
    for (int round = 0; round < 3; round++) {
        RtspTestClient client;
        ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
        std::string ports = std::to_string(45100 + 2 * round) + "-" + std::to_string(45101 + 2 * round);
        rtsp_reply_t setup = client.request("SETUP", track, "Transport: RTP/AVP;unicast;client_port=" + ports + "\r\n");
        ASSERT_EQ(setup.status, 200) << "round " << round;
        std::string session = setup.headers["session"].substr(0, setup.headers["session"].find(';'));
        EXPECT_EQ(client.request("PLAY", url("stream_chn0.h264"), "Session: " + session + "\r\n").status, 200);
        client.close();  // no TEARDOWN
    }
    // Past the timeout, housekeeping (once a second) ends the sessions.
    int fds_after = 0, threads_after = 0;
    for (int i = 0; i < 150; i++) {
        fds_after = count_entries("/proc/self/fd");
        threads_after = count_entries("/proc/self/task");
        if (fds_after <= fds_before && threads_after <= threads_before + 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(fds_after, fds_before) << "descriptors of closed connections' sessions left";
    EXPECT_LE(threads_after, threads_before + 2) << "threads of closed connections' sessions left";
    EXPECT_EQ(probe(url("stream_chn0.h264"), "tcp", 5)["nb_read_frames"], "5") << "a player afterwards";
}

// ---- request orders the engine does not expect

// One request of a sequence: on connection `conn`, `path` below the server
// ("{S}" in the headers stands for the session the first connection set up),
// and the status it must get. Method "RTP": connection `conn` must receive
// frames at this point.
struct rtsp_step_t {
    int conn;
    const char *method;
    const char *path;
    const char *headers;
    int status;
};

struct rtsp_sequence_t {
    const char *name;
    std::vector<rtsp_step_t> steps;
};

#define CHN0 "stream_chn0.h264"
#define CHN1 "stream_chn1.h264"
#define TCP01 "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
#define TCP23 "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"
#define UDP "Transport: RTP/AVP;unicast;client_port=45000-45001\r\n"
#define SESSION "Session: {S}\r\n"
#define PLAYING "Session: {S}\r\nRange: npt=0.000-\r\n"

const rtsp_sequence_t kSequences[] = {
    {"TcpPlayThenUdpSetup",
     {{0, "DESCRIBE", CHN0, "Accept: application/sdp\r\n", 200},
      {0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "SETUP", CHN0 "/stream=0", UDP SESSION, 455},
      {0, "RTP", "", "", 0}}                                                                                            },
    {"UdpPlayThenTcpSetup",
     {{0, "SETUP", CHN0 "/stream=0", UDP, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "SETUP", CHN0 "/stream=0", TCP01 SESSION, 455},
      {0, "TEARDOWN", CHN0, SESSION, 200}}                                                                              },
    {"TcpPlayThenOtherChannels",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "SETUP", CHN0 "/stream=0", TCP23 SESSION, 455},
      {0, "RTP", "", "", 0}}                                                                                            },
    {"SecondSetupBeforePlay",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "SETUP", CHN0 "/stream=0", UDP SESSION, 455},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "RTP", "", "", 0}}                                                                                            },
    {"PausedThenUdpSetup",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "PAUSE", CHN0, SESSION, 200},
      {0, "SETUP", CHN0 "/stream=0", UDP SESSION, 455},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "RTP", "", "", 0}}                                                                                            },
    {"SecondSessionOnTheSameChannels",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "SETUP", CHN0 "/stream=0", TCP01, 461},
      {0, "SETUP", CHN0 "/stream=0", "Transport: RTP/AVP/TCP;unicast\r\n", 461},
      {0, "RTP", "", "", 0}}                                                                                            },
    {"AnotherConnectionSetsUpTheSession",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {1, "SETUP", CHN0 "/stream=0", TCP23 SESSION, 454},
      {0, "PLAY", CHN0, PLAYING, 200},
      {1, "SETUP", CHN0 "/stream=0", UDP SESSION, 454},
      {1, "PLAY", CHN0, PLAYING, 454},
      {0, "RTP", "", "", 0}}                                                                                            },
    {"AnotherMediaInTheSession",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "SETUP", CHN1 "/stream=0", TCP23 SESSION, 459},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "RTP", "", "", 0}}                                                                                            },
    {"PlayWithoutSetup",                  {{0, "PLAY", CHN0, "Range: npt=0.000-\r\n", 454}, {0, "PAUSE", CHN0, "", 454}}},
    {"PlayAfterTeardown",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "TEARDOWN", CHN0, SESSION, 200},
      {0, "PLAY", CHN0, PLAYING, 454},
      {0, "SETUP", CHN0 "/stream=0", UDP SESSION, 454}}                                                                 },
    {"PlayTwiceAndStreamTeardown",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "TEARDOWN", CHN0 "/stream=0", SESSION, 460},
      {0, "RTP", "", "", 0}}                                                                                            },
    {"OddChannels",
     {{0, "SETUP", CHN0 "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=255-256\r\n", 461},
      {0, "SETUP", CHN0 "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=7-3\r\n", 461},
      {0, "SETUP", CHN0 "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=5\r\n", 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "SETUP", CHN0 "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=5\r\n", 461}}                          },
    {"RecordAndAnnounceOnAPlaySession",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "RECORD", CHN0, SESSION, 405},
      {0, "ANNOUNCE", CHN0, "Content-Type: application/sdp\r\n", 400},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "RTP", "", "", 0}}                                                                                            },
    {"HostileHeadersOnAPlayingSession",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "PLAY", CHN0, "Session: {S}\r\nRange: npt=abc-\r\n", 200},
      {0, "PLAY", CHN0, "Session: {S}\r\nRange: clock=19000101T000000Z-\r\n", 200},
      {0, "PLAY", CHN0, "Session: {S}\r\nScale: -1000\r\nSpeed: 0\r\n", 400},
      {0, "PLAY", CHN0, "Session: {S}\r\nRequire: com.example.nothing\r\n", 551},
      {0, "SET_PARAMETER", CHN0, "Session: {S}\r\nContent-Type: text/parameters\r\nContent-Length: 0\r\n", 200},
      {0, "GET_PARAMETER", CHN0, SESSION, 200},
      {0, "RTP", "", "", 0}}},
    // The body is not read: the engine closes the connection after the answer.
    {"BodyLargerThanAnyRequestNeeds",
     {{0, "SETUP", CHN0 "/stream=0", TCP01, 200},
      {0, "PLAY", CHN0, PLAYING, 200},
      {0, "SET_PARAMETER", CHN0, "Session: {S}\r\nContent-Type: text/parameters\r\nContent-Length: 2000000000\r\n", 413}}},
};

class RtspSequenceTest : public RtspServerTest, public ::testing::WithParamInterface<rtsp_sequence_t> {};

// Each sequence gets its status before the engine acts on it; the program
// goes on, the connection that sent it keeps what it had, and a player plays.
TEST_P(RtspSequenceTest, IsRefusedAndPlayersStillPlay) {
    const rtsp_sequence_t &sequence = GetParam();
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    startWriter(1, kSecondFile);
    addSession(videoRecord(0));
    addSession(videoRecord(1));
    RtspTestClient conns[2];
    for (RtspTestClient &conn : conns) ASSERT_TRUE(conn.connect(rtsp_server_bound_port()));
    std::string session;
    for (size_t i = 0; i < sequence.steps.size(); i++) {
        const rtsp_step_t &step = sequence.steps[i];
        std::string where = std::string("step ") + std::to_string(i + 1) + " " + step.method + " " + step.path;
        if (strcmp(step.method, "RTP") == 0) {
            EXPECT_GE(conns[step.conn].readRtp(8000, 3).frames, 3) << where << ": the stream stopped";
            continue;
        }
        std::string headers = step.headers;
        for (size_t at; (at = headers.find("{S}")) != std::string::npos;) headers.replace(at, 3, session);
        std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_server_bound_port()) + "/" + step.path;
        rtsp_reply_t reply = conns[step.conn].request(step.method, url, headers);
        EXPECT_EQ(reply.status, step.status) << where;
        if (step.conn == 0 && strcmp(step.method, "SETUP") == 0 && reply.status == 200 && session.empty()) {
            session = reply.headers["session"].substr(0, reply.headers["session"].find(';'));
        }
    }
    for (RtspTestClient &conn : conns) conn.close();
    EXPECT_EQ(probe(url("stream_chn0.h264"), "tcp", 5)["nb_read_frames"], "5") << "a player after the sequence";
}

INSTANTIATE_TEST_SUITE_P(Sequences, RtspSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<rtsp_sequence_t> &info) {
                             return std::string(info.param.name);
                         });

// ---- bounds: clients, connections in their first request

TEST(RtspClientCap, DefaultFollowsTheDescriptorLimit) {
    struct case_t {
        int64_t limit;  // -1: none
        int32_t clients;
    };
    const case_t cases[] = {
        {-1,      4096},
        {300,     16  },
        {640,     256 },
        {1024,    640 },
        {4096,    3712},
        {1 << 20, 4096}
    };
    for (const case_t &c : cases) EXPECT_EQ(rtsp_max_clients_default(c.limit), c.clients) << "limit " << c.limit;
}

TEST_F(RtspServerTest, ClientPastTheCapGets503AndTheOthersPlayOn) {
    setenv("PELMORA_RTSP_MAX_CLIENTS", "3", 1);
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    BackgroundPlayer players[3];
    for (BackgroundPlayer &player : players)
        ASSERT_TRUE(player.start(rtsp_server_bound_port(), url("stream_chn0.h264")));
    for (BackgroundPlayer &player : players) ASSERT_TRUE(player.waitFrames(5, 10000));

    RtspTestClient late;
    ASSERT_TRUE(late.connect(rtsp_server_bound_port()));
    rtsp_reply_t reply = late.request("OPTIONS", url("stream_chn0.h264"));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers["cseq"], "1") << "the refusal answers the request it refuses";
    EXPECT_TRUE(late.waitClosedByPeer(5000)) << "the refused connection stays open";
    EXPECT_EQ(probe(url("stream_chn0.h264"), "tcp", 5)["codec_name"], "") << "a player past the cap was served";
    for (BackgroundPlayer &player : players) EXPECT_TRUE(player.waitFrames(10, 5000)) << "a served client stalled";

    // One leaves: its place is free again (its close completes on the engine's threads).
    players[0].stop();
    std::string frames;
    for (int i = 0; i < 10 && atoi(frames.c_str()) < 1; i++)
        frames = probe(url("stream_chn0.h264"), "tcp", 5)["nb_read_frames"];
    EXPECT_GE(atoi(frames.c_str()), 1) << "a player after one left";
}

TEST_F(RtspServerTest, ConnectionsWithoutACompleteRequestAreClosedAtTheDeadline) {
    setenv("PELMORA_RTSP_HEAD_TIMEOUT_MS", "300", 1);
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    BackgroundPlayer player;
    ASSERT_TRUE(player.start(rtsp_server_bound_port(), url("stream_chn0.h264")));
    RtspTestClient idle, partial, answered;
    ASSERT_TRUE(idle.connect(rtsp_server_bound_port()));
    ASSERT_TRUE(partial.connect(rtsp_server_bound_port()));
    ASSERT_TRUE(answered.connect(rtsp_server_bound_port()));
    partial.sendRaw("OPTIONS * RTSP/1.0\r\nCSe");
    ASSERT_EQ(answered.request("OPTIONS", url("stream_chn0.h264")).status, 200);
    EXPECT_TRUE(idle.waitClosedByPeer(5000)) << "a silent connection is kept";
    EXPECT_TRUE(partial.waitClosedByPeer(5000)) << "a connection with half a request is kept";
    EXPECT_FALSE(answered.waitClosedByPeer(1000)) << "a connection past its first request was closed";
    EXPECT_TRUE(player.waitFrames(10, 5000));
}

TEST_F(RtspServerTest, OldestConnectionInItsFirstRequestGivesWayPastTheCap) {
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    addSession(videoRecord(0));
    BackgroundPlayer player;
    ASSERT_TRUE(player.start(rtsp_server_bound_port(), url("stream_chn0.h264")));
    std::vector<std::unique_ptr<RtspTestClient>> idle;
    for (size_t i = 0; i < kRtspMaxFirstRequests + 2; i++) {
        idle.push_back(std::make_unique<RtspTestClient>());
        ASSERT_TRUE(idle.back()->connect(rtsp_server_bound_port())) << "connection " << i;
    }
    EXPECT_TRUE(idle[0]->waitClosedByPeer(5000)) << "the oldest idle connection is kept";
    EXPECT_TRUE(idle[1]->waitClosedByPeer(5000));
    EXPECT_FALSE(idle.back()->waitClosedByPeer(500)) << "the newest idle connection was closed";
    EXPECT_TRUE(player.waitFrames(10, 5000)) << "the player stalled";
    // It joins a running stream: it decodes from the key frame its PLAY asked for.
    EXPECT_GE(atoi(probe(url("stream_chn0.h264"), "tcp", 5)["nb_read_frames"].c_str()), 1)
        << "a new player beside the idle ones";
}

// ---- credentials

class RtspAuthTest : public RtspServerTest {
protected:
    void SetUp() override {
        RtspServerTest::SetUp();
        fFile = s_folder + "/users";
        FILE *file = fopen(fFile.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs("viewer:s3cret\nadmin:other:with colon\n", file);
        fclose(file);
        chmod(fFile.c_str(), 0600);
        setenv(AUTH_FILE_SETTING, fFile.c_str(), 1);
        std::string error;
        ASSERT_EQ(auth_file_init(&error), 0) << error;
        initAndPrepare();
        s_key_frame_writer = startWriter(0, kMainFile);
        addSession(videoRecord(0));
    }
    void TearDown() override {
        RtspServerTest::TearDown();
        rtsp_server_set_nonce_lifetime_ms(0);
        unsetenv(AUTH_FILE_SETTING);
        std::string error;
        auth_file_init(&error);
        unlink(fFile.c_str());
    }
    std::string url(const char *user_info = "") {
        return "rtsp://" + std::string(user_info) + "127.0.0.1:" + std::to_string(rtsp_server_bound_port()) +
               "/stream_chn0.h264";
    }
    // A nonce the server handed to `client` with a 401.
    static std::string nonceFor(RtspTestClient &client, const std::string &target) {
        rtsp_reply_t reply = client.request("DESCRIBE", target, "Accept: application/sdp\r\n");
        EXPECT_EQ(reply.status, 401);
        const std::string &challenge = reply.headers["www-authenticate"];
        size_t at = challenge.find("nonce=\"");
        if (at == std::string::npos) return "";
        size_t end = challenge.find('"', at + 7);
        return challenge.substr(at + 7, end - at - 7);
    }
    std::string fFile;
};

TEST_F(RtspAuthTest, PlayersWithTheCredentialsPlayAndOthersGet401) {
    struct case_t {
        const char *name;
        const char *user_info;
        bool plays;
    };
    const case_t probes[] = {
        {"right",                 "viewer:s3cret@",              true },
        {"password with a colon", "admin:other%3Awith%20colon@", true },
        {"none",                  "",                            false},
        {"wrong password",        "viewer:secret@",              false},
        {"unknown user",          "nobody:s3cret@",              false},
    };
    for (const case_t &c : probes) {
        for (const char *transport : {"tcp", "udp"}) {
            std::string frames = probe(url(c.user_info), transport, 5)["nb_read_frames"];
            EXPECT_EQ(frames, c.plays ? "5" : "") << c.name << " over " << transport;
        }
    }
    struct gst_case_t {
        const char *name;
        const char *properties;
        bool plays;
    };
    const gst_case_t rtspsrc[] = {
        {"right", "user-id=viewer user-pw=s3cret", true },
        {"wrong", "user-id=viewer user-pw=nope",   false},
        {"none",  "",                              false},
    };
    for (const gst_case_t &c : rtspsrc) {
        // Ten depayloaded frames end the pipeline with EOS.
        char command[1024];
        snprintf(command, sizeof(command),
                 "timeout 30 gst-launch-1.0 rtspsrc location=%s %s protocols=tcp ! rtph264depay ! "
                 "identity eos-after=10 ! fakesink 2>&1",
                 url().c_str(), c.properties);
        std::string output = run_command(command);
        EXPECT_EQ(output.find("Got EOS from element") != std::string::npos, c.plays) << "rtspsrc, " << c.name << ":\n"
                                                                                     << output;
    }
}

TEST_F(RtspAuthTest, EveryMethodButOptionsAsksForTheCredentials) {
    RtspTestClient client;
    ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
    EXPECT_EQ(client.request("OPTIONS", url()).status, 200);
    for (const char *method : {"DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"}) {
        std::string target = strcmp(method, "SETUP") == 0 ? url() + "/stream=0" : url();
        rtsp_reply_t reply = client.request(method, target, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        EXPECT_EQ(reply.status, 401) << method;
        EXPECT_NE(reply.headers["www-authenticate"].find("Digest realm=\"pelmora_camera\", nonce=\""),
                  std::string::npos)
            << method;
    }
    // The same connection then signs in and plays.
    client.setCredentials("viewer", "s3cret");
    std::string session = client.describeAndSetup(url());
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(client.play(url(), session).status, 200);
    EXPECT_GE(client.readRtp(8000, 1).frames, 1);
}

TEST_F(RtspAuthTest, BadAuthorizationHeadersAreRefusedAndPlayersNoticeNothing) {
    RtspTestClient signed_in;
    signed_in.setCredentials("viewer", "s3cret");
    ASSERT_TRUE(signed_in.connect(rtsp_server_bound_port()));
    ASSERT_EQ(signed_in.request("DESCRIBE", url(), "Accept: application/sdp\r\n").status, 200);
    const std::string replayed = signed_in.lastAuthorization();
    ASSERT_FALSE(replayed.empty());

    BackgroundPlayer player;
    ASSERT_TRUE(player.start(rtsp_server_bound_port(), url(), "viewer", "s3cret"));

    struct case_t {
        const char *name;
        // The header lines, given the nonce the server handed out and the right response for it.
        std::function<std::string(const std::string &nonce, const std::string &response)> headers;
        int status;
    };
    auto digest = [](const std::string &fields) { return "Authorization: Digest " + fields + "\r\n"; };
    const std::string target = url();
    auto fields = [&target](const std::string &user, const std::string &realm, const std::string &nonce,
                            const std::string &response) {
        return "username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + target +
               "\", response=\"" + response + "\"";
    };
    const case_t cases[] = {
        {"scheme without fields",         [&](auto &,  auto &) { return std::string("Authorization: Digest\r\n"); },                                    400},
        {"fields missing",                [&](auto &n, auto &) { return digest("username=\"viewer\", nonce=\"" + n + "\""); },                          400},
        {"field twice",
         [&](auto &n,                                  auto &r) { return digest(fields("viewer", "pelmora_camera", n, r) + ", nonce=\"" + n + "\""); },
         400                                                                                                                                               },
        {"huge",                          [&](auto &n, auto &r) { return digest(fields(std::string(8192, 'v'), "pelmora_camera", n, r)); },             400},
        {"control byte",                  [&](auto &n, auto &r) { return digest(fields("vie\x01wer", "pelmora_camera", n, r)); },                       400},
        {"two headers",
         [&](auto &n,                                  auto &r) {
             return digest(fields("viewer", "pelmora_camera", n, r)) + digest(fields("viewer", "pelmora_camera", n, r));
         },                                                                                                                        400},
        {"basic with the right password",
         [&](auto &,                                   auto &) { return std::string("Authorization: Basic dmlld2VyOnMzY3JldA==\r\n"); },                401},
        {"wrong response",
         [&](auto &n,                                  auto &) { return digest(fields("viewer", "pelmora_camera", n, std::string(32, '0'))); },         401},
        {"unknown user",                  [&](auto &n, auto &r) { return digest(fields("nobody", "pelmora_camera", n, r)); },                           401},
        {"other realm",                   [&](auto &n, auto &r) { return digest(fields("viewer", "elsewhere", n, r)); },                                401},
        {"nonce never issued",
         [&](auto &,                                   auto &) {
             std::string nonce(32, 'a');
             return digest(
                 fields("viewer", "pelmora_camera", nonce,
                        rtsp_digest_response("viewer", "pelmora_camera", "s3cret", "DESCRIBE", target, nonce)));
         },                                                                                                                         401},
        {"another connection's header",   [&](auto &,  auto &) { return replayed + "\r\n"; },                                                           401},
        {"other algorithm",
         [&](auto &n,                                  auto &r) { return digest(fields("viewer", "pelmora_camera", n, r) + ", algorithm=SHA-256"); },
         401                                                                                                                                               },
        {"right",                         [&](auto &n, auto &r) { return digest(fields("viewer", "pelmora_camera", n, r)); },                           200},
    };
    for (const case_t &c : cases) {
        RtspTestClient client;
        ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
        std::string nonce = nonceFor(client, target);
        ASSERT_FALSE(nonce.empty()) << c.name;
        std::string response = rtsp_digest_response("viewer", "pelmora_camera", "s3cret", "DESCRIBE", target, nonce);
        rtsp_reply_t reply =
            client.request("DESCRIBE", target, c.headers(nonce, response) + "Accept: application/sdp\r\n");
        EXPECT_EQ(reply.status, c.status) << c.name;
        // Whatever came, the signed-in connection goes on.
        EXPECT_EQ(signed_in.request("GET_PARAMETER", target).status, 200) << "after " << c.name;
        EXPECT_TRUE(player.waitFrames(3, 5000)) << "the player stalled after " << c.name;
    }
    // The nonce of a connection that closed is no one's.
    signed_in.close();
    RtspTestClient later;
    ASSERT_TRUE(later.connect(rtsp_server_bound_port()));
    EXPECT_EQ(later.request("DESCRIBE", target, replayed + "\r\nAccept: application/sdp\r\n").status, 401);
    EXPECT_GE(atoi(probe(url("viewer:s3cret@"), "tcp", 5)["nb_read_frames"].c_str()), 1);
}

TEST_F(RtspAuthTest, StaleNonceGetsAFreshChallengeAndTheClientSignsInAgain) {
    rtsp_server_set_nonce_lifetime_ms(200);
    RtspTestClient client;
    ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
    std::string target = url();
    std::string nonce = nonceFor(client, target);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string signed_with_it = "Authorization: Digest username=\"viewer\", realm=\"pelmora_camera\", nonce=\"" +
                                 nonce + "\", uri=\"" + target + "\", response=\"" +
                                 rtsp_digest_response("viewer", "pelmora_camera", "s3cret", "DESCRIBE", target, nonce) +
                                 "\"\r\n";
    rtsp_reply_t reply = client.request("DESCRIBE", target, signed_with_it + "Accept: application/sdp\r\n");
    EXPECT_EQ(reply.status, 401);
    EXPECT_NE(reply.headers["www-authenticate"].find("stale=TRUE"), std::string::npos);
    // A nonce in use stays the connection's: a player's later requests are not stale.
    client.setCredentials("viewer", "s3cret");
    EXPECT_EQ(client.request("DESCRIBE", target, "Accept: application/sdp\r\n").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(client.request("GET_PARAMETER", target).status, 200);
}

// ---- audio

struct audio_case_t {
    const char *name;
    int32_t audio_type;
    int32_t rate;
    // At 8000 samples per second 20 ms are 160 samples, one byte each for PCMA. At 16000 they are
    // 320 samples of two bytes, which makes 640.
    uint32_t frame_bytes;  // 20 ms mono
    const char *codec;
};

class RtspAudioTest : public RtspServerTest, public ::testing::WithParamInterface<audio_case_t> {};

TEST_P(RtspAudioTest, AudioFromTheRingPlaysAtTheSetRate)
{
    const audio_case_t &c = GetParam();
    // The ring is created before the session is added, so the server's audio source finds it with
    // the writer attached.
    shm_stream_t *writer = shm_stream_create("audio_writer", AUDIO_MAIN_RING, 10, 45, 51200,
                                             SHM_STREAM_ROLE_WRITER, SHM_STREAM_TYPE_HEAP);
    ASSERT_NE(writer, nullptr);
    std::atomic<bool> run{true};
    std::thread producer([&] {
        std::vector<uint8_t> frame(c.frame_bytes, 0x55);
        auto next = std::chrono::steady_clock::now();
        while (run) {
            // The next time is moved on by a fixed step and slept to, so the time spent on a put
            // does not add up and the rate stays at 50 frames per second.
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
            shm_frame_info_t info = {};
            info.length = c.frame_bytes;
            info.pts = static_cast<uint64_t>(mono_clock_us());
            shm_stream_put(writer, &info, frame.data(), c.frame_bytes);
        }
    });
    initAndPrepare();
    rtspserver_param_t param = emptyRecord("audio.h264");
    // Audio is switched on in a record without video, so the session has this one stream and the
    // probe cannot report another.
    param.audio_enable = 1;
    param.audio_type = c.audio_type;
    param.audio_sample_rate = c.rate;
    param.audio_channels = 1;
    // PCMA uses 8 bits per sample and linear PCM 16. The frame sizes in the table are based on the
    // same widths.
    param.audio_bits_per_sample = c.audio_type == RTSP_AUDIO_TYPE_PCMA ? 8 : 16;
    addSession(param);
    std::map<std::string, std::string> result =
        probe(url("audio.h264"), "tcp", 20, "stream=codec_name,sample_rate,channels,nb_read_frames");
    run = false;
    // The producer must have ended before the ring is destroyed, because it puts into the ring
    // until it sees the flag.
    producer.join();
    shm_stream_destory(writer);
    EXPECT_EQ(result["codec_name"], c.codec);
    EXPECT_EQ(result["sample_rate"], std::to_string(c.rate));
    EXPECT_EQ(result["channels"], "1");
    EXPECT_EQ(result["nb_read_frames"], "20");
}

INSTANTIATE_TEST_SUITE_P(Formats, RtspAudioTest,
                         ::testing::Values(audio_case_t{"pcma", RTSP_AUDIO_TYPE_PCMA, 8000, 160, "pcm_alaw"},
                                           audio_case_t{"l16", RTSP_AUDIO_TYPE_LPCM, 16000, 640, "pcm_s16be"}),
                         [](const ::testing::TestParamInfo<audio_case_t> &info) { return std::string(info.param.name); });

// An audio producer of the "AUDIO_MAIN" ring: 20 ms frames stamped on their
// own clock; pause() leaves out 200 ms, as a producer that suppresses silence.
class AudioProducer {
public:
    explicit AudioProducer(uint32_t frame_bytes) : fFrameBytes(frame_bytes) {}
    void pause() { fPause = true; }
    ~AudioProducer() { stop(); }
    bool start() {
        fRing = shm_stream_create("audio_writer", AUDIO_MAIN_RING, 10, 45, 51200, SHM_STREAM_ROLE_WRITER,
                                  SHM_STREAM_TYPE_HEAP);
        if (fRing == nullptr) return false;
        fRun = true;
        fThread = std::thread([this] {
            std::vector<uint8_t> frame(fFrameBytes, 0x55);
            auto next = std::chrono::steady_clock::now();
            uint64_t pts = static_cast<uint64_t>(mono_clock_us());
            while (fRun) {
                next += std::chrono::milliseconds(20);
                pts += 20000;
                if (fPause.exchange(false)) {
                    next += std::chrono::milliseconds(200);
                    pts += 200000;
                }
                std::this_thread::sleep_until(next);
                shm_frame_info_t info = {};
                info.length = fFrameBytes;
                info.pts = pts;
                shm_stream_put(fRing, &info, frame.data(), fFrameBytes);
            }
        });
        return true;
    }
    void stop() {
        fRun = false;
        if (fThread.joinable()) fThread.join();
        if (fRing != nullptr) shm_stream_destory(fRing);
        fRing = nullptr;
    }

private:
    uint32_t fFrameBytes;
    std::atomic<bool> fPause{false};
    shm_stream_t *fRing = nullptr;
    std::atomic<bool> fRun{false};
    std::thread fThread;
};

// Every stream of a probe, one line per stream: codec_type, codec_name,
// sample_rate, channels, nb_read_frames as ffprobe's csv writer prints them.
std::vector<std::string> probe_streams(const std::string &url, int packets) {
    char command[1024];
    snprintf(command, sizeof(command),
             "timeout 30 ffprobe -v error -rtsp_transport tcp -count_frames -read_intervals %%+#%d "
             "-show_entries stream=codec_type,codec_name,sample_rate,channels,nb_read_frames -of csv=p=0 '%s' "
             "2>/dev/null",
             packets, url.c_str());
    std::vector<std::string> lines;
    std::string output = run_command(command);
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (end > start) lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

struct audio_format_case_t {
    const char *name;
    int32_t audio_type;
    int32_t rate;
    int32_t channels;
    int32_t bits;
    int payload_type;    // in the SDP; 0: the audio is left out
    const char *probed;  // ffprobe's line for the audio stream
};

class RtspAudioFormatTest : public RtspServerTest, public ::testing::WithParamInterface<audio_format_case_t> {};

// Whatever the audio format, the session's video plays; audio the payloader
// can carry is served with its payload type, any other is left out.
TEST_P(RtspAudioFormatTest, VideoPlaysAndTheAudioIsServedOrLeftOut) {
    const audio_format_case_t &c = GetParam();
    uint32_t channels = c.channels == 0 ? 2 : static_cast<uint32_t>(c.channels);
    AudioProducer audio(static_cast<uint32_t>(c.rate / 50) * channels * static_cast<uint32_t>(c.bits / 8));
    ASSERT_TRUE(audio.start());
    initAndPrepare();
    s_key_frame_writer = startWriter(0, kMainFile);
    rtspserver_param_t param = videoRecord(0);
    param.audio_enable = 1;
    param.audio_type = c.audio_type;
    param.audio_sample_rate = c.rate;
    param.audio_channels = c.channels;
    param.audio_bits_per_sample = c.bits;
    addSession(param);
    RtspTestClient client;
    ASSERT_TRUE(client.connect(rtsp_server_bound_port()));
    rtsp_reply_t describe = client.request("DESCRIBE", url("stream_chn0.h264"), "Accept: application/sdp\r\n");
    ASSERT_EQ(describe.status, 200) << "the audio took the session down";
    size_t audio_line = describe.body.find("m=audio ");
    if (c.payload_type == 0) {
        EXPECT_EQ(audio_line, std::string::npos) << describe.body;
    } else {
        ASSERT_NE(audio_line, std::string::npos) << describe.body;
        std::string media = describe.body.substr(audio_line, describe.body.find('\r', audio_line) - audio_line);
        EXPECT_EQ(media, "m=audio 0 RTP/AVP " + std::to_string(c.payload_type)) << describe.body;
    }
    client.close();
    std::vector<std::string> streams = probe_streams(url("stream_chn0.h264"), 30);
    int videos = 0, audios = 0;
    for (const std::string &line : streams) {
        // The last field is the count of frames read.
        int frames = atoi(line.substr(line.rfind(',') + 1).c_str());
        if (line.rfind("h264,video,", 0) == 0) {
            videos++;
            EXPECT_GT(frames, 0) << line;
        } else {
            audios++;
            EXPECT_EQ(line.substr(0, line.rfind(',')), c.probed);
            EXPECT_GT(frames, 0) << line;
        }
    }
    EXPECT_EQ(videos, 1) << "the video does not play: " << ::testing::PrintToString(streams);
    EXPECT_EQ(audios, c.payload_type == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RtspAudioFormatTest,
    ::testing::Values(
        audio_format_case_t{"pcma_8000_mono", RTSP_AUDIO_TYPE_PCMA, 8000, 1, 8, 8, "pcm_alaw,audio,8000,1"},
        audio_format_case_t{"pcma_16000_mono", RTSP_AUDIO_TYPE_PCMA, 16000, 1, 8, 0, ""},
        audio_format_case_t{"pcma_8000_channels_0", RTSP_AUDIO_TYPE_PCMA, 8000, 0, 8, 0, ""},
        audio_format_case_t{"l16_16000_mono", RTSP_AUDIO_TYPE_LPCM, 16000, 1, 16, 97, "pcm_s16be,audio,16000,1"},
        audio_format_case_t{"l16_44100_stereo", RTSP_AUDIO_TYPE_LPCM, 44100, 2, 16, 10, "pcm_s16be,audio,44100,2"},
        audio_format_case_t{"l16_44100_mono", RTSP_AUDIO_TYPE_LPCM, 44100, 1, 16, 11, "pcm_s16be,audio,44100,1"},
        audio_format_case_t{"l16_8000_channels_0", RTSP_AUDIO_TYPE_LPCM, 8000, 0, 16, 97, "pcm_s16be,audio,8000,2"},
        audio_format_case_t{"l16_8_bits", RTSP_AUDIO_TYPE_LPCM, 8000, 1, 8, 0, ""}),
    [](const ::testing::TestParamInfo<audio_format_case_t> &info) { return std::string(info.param.name); });

// RFC 3551: the first packet of a talkspurt carries the marker bit; a stream
// that goes on without a pause carries it once.
TEST_F(RtspServerTest, AudioMarkerBitStartsEachTalkspurt) {
    AudioProducer audio(160);
    ASSERT_TRUE(audio.start());
    initAndPrepare();
    rtspserver_param_t param = emptyRecord("audio.h264");
    param.audio_enable = 1;
    param.audio_type = RTSP_AUDIO_TYPE_PCMA;
    param.audio_sample_rate = 8000;
    param.audio_channels = 1;
    param.audio_bits_per_sample = 8;
    addSession(param);
    RtspTestClient client;
    ASSERT_TRUE(client.startPlaying(rtsp_server_bound_port(), url("audio.h264")));
    // The start is a talkspurt of its own (and so is the silence that described
    // the stream when the producer was late); then none while the audio goes on.
    rtp_stats_t start = client.readRtp(1000);
    EXPECT_GE(start.frames, 1) << "the first packet carries no marker";
    rtp_stats_t going_on = client.readRtp(1000);
    ASSERT_GT(going_on.packets, 20);
    EXPECT_EQ(going_on.frames, 0) << going_on.frames << " talkspurts in " << going_on.packets << " packets";
    audio.pause();
    rtp_stats_t after_pause = client.readRtp(1000);
    ASSERT_GT(after_pause.packets, 20);
    EXPECT_EQ(after_pause.frames, 1) << "the talkspurt after the pause";
}

TEST(RtspAudioFormat, SamplingRateIndexAndItsRate)
{
    struct row_t {
        int32_t rate;
        int32_t index;
        uint32_t back;
    };
    // Each rate goes to its index and back. An unknown rate falls to index 0 and returns as 96000,
    // while a rate of 0 has index 13 and returns as 0.
    const row_t rows[] = {
        {96000, 0, 96000}, {88200, 1, 88200}, {44100, 4, 44100}, {8000, 11, 8000},
        {7350, 12, 7350},  {0, 13, 0},        {12345, 0, 96000}, {-1, 0, 96000},
    };
    for (const row_t &row : rows) {
        EXPECT_EQ(rtsp_sampling_frequency_index(row.rate), row.index) << row.rate;
        EXPECT_EQ(rtsp_sampling_frequency(rtsp_sampling_frequency_index(row.rate)), row.back) << row.rate;
    }
    // An index beyond the table gives 0 and does not read past its end.
    EXPECT_EQ(rtsp_sampling_frequency(16), 0u);
}

TEST(RtspAudioFormat, SourcesDeriveDurationChannelsAndConfiguration)
{
    std::shared_ptr<LPCMAudioSource> lpcm = LPCMAudioSource::createNew(16, 11, 1);
    // Index 11 is 8000 Hz. In 16-bit mono, 320 bytes are 160 samples, which last 20 ms or 20000
    // microseconds.
    EXPECT_EQ(lpcm->durationOf(320), 20000u);
    std::shared_ptr<PCMAAudioSource> pcma = PCMAAudioSource::createNew(8, 11, 0);
    EXPECT_EQ(pcma->numChannels(), 2u) << "channel count 0 is taken as 2";
    // With the count taken as 2, 320 bytes of 8-bit samples are again 160 per channel, so the
    // duration is the same as above.
    EXPECT_EQ(pcma->durationOf(320), 20000u);
    std::shared_ptr<ADTSAudioSource> adts = ADTSAudioSource::createNew(1, 4, 2);
    // The text is the AAC configuration in hexadecimal: object type 2 in five bits, rate index 4
    // in four and 2 channels in four, then three zero bits, which gives 0x1210.
    EXPECT_STREQ(adts->configStr(), "1210");
    EXPECT_EQ(adts->samplingFrequency(), 44100u);
    lpcm->retire();
    pcma->retire();
    adts->retire();
}

// The RTP time line of a 30 fps source: what the capture stamps do to the
// step between consecutive frames.
TEST(LiveStreamClock, StepsFollowTheCaptureStamps)
{
    struct case_t {
        const char *what;
        std::function<int64_t(int)> stamp_us;  // capture stamp of frame i
        int tolerance;                         // ticks a step may be off 3000 (1 % is 30)
        int odd_frame;                         // the frame whose step is not 3000 (-1: none)
        uint32_t odd_step;                     // its step (0: any step above 0)
        bool odd_discont;
    };
    const int64_t t0 = 5000000000;
    const case_t cases[] = {
        {"sensor grid of 33333 and 33334 us", [=](int i) { return t0 + int64_t(i) * 1000000 / 30; }, 0, -1, 0, false},
        {"stamps jittering by 5 ms", [=](int i) { return t0 + int64_t(i) * 1000000 / 30 + (i % 3 - 1) * 5000; }, 30,
         -1, 0, false},
        {"frame 100 lost", [=](int i) { return t0 + int64_t(i < 100 ? i : i + 1) * 1000000 / 30; }, 0, 100, 6000,
         true},
        {"stamps restarting at frame 100", [=](int i) { return (i < 100 ? t0 : t0 / 2) + int64_t(i) * 1000000 / 30; },
         0, 100, 0, true},
    };
    for (const case_t &c : cases) {
        LiveStreamClock clock(90000);
        uint64_t previous = 0;
        for (int i = 0; i < 300; i++) {
            // Delivered a few milliseconds after the capture, on the pipeline's running time.
            const uint64_t now_ns = 1000000000ull + uint64_t(i) * 1000000000ull / 30 + 4000000ull;
            bool discont = false;
            const uint64_t pts = clock.stamp(uint64_t(c.stamp_us(i)), 3000, now_ns, &discont);
            const int64_t tick = clock.lastTicks();
            if (i > 0) {
                const int64_t step = tick - int64_t(previous);
                ASSERT_GT(step, 0) << c.what << ", frame " << i << ": no two pictures share a time";
                if (i == c.odd_frame) {
                    if (c.odd_step != 0) {
                        EXPECT_EQ(step, int64_t(c.odd_step)) << c.what;
                    }
                    EXPECT_EQ(discont, c.odd_discont) << c.what;
                } else {
                    EXPECT_LE(std::llabs(step - 3000), c.tolerance) << c.what << ", frame " << i << ": " << step;
                    EXPECT_FALSE(discont) << c.what << ", frame " << i;
                }
            }
            // The payloader turns the running time back into this very tick.
            EXPECT_EQ(int64_t(gst_util_uint64_scale_int(pts, 90000, GST_SECOND)), tick) << c.what;
            previous = uint64_t(tick);
        }
    }
}

TEST(LiveStreamClock, CaptureClockOffTheNominalRateIsFollowedWithinOnePercent)
{
    LiveStreamClock clock(90000);
    const uint64_t frame_us = 33400;  // 0.2 % slower than 30 fps
    int64_t first = 0, previous = 0;
    for (int i = 0; i < 900; i++) {
        const uint64_t now_ns = 1000000000ull + uint64_t(i) * frame_us * 1000 + 4000000ull;
        bool discont = false;
        clock.stamp(7000000000ull + uint64_t(i) * frame_us, 3000, now_ns, &discont);
        const int64_t tick = clock.lastTicks();
        if (i == 0) first = tick;
        if (i > 0) {
            EXPECT_GE(tick - previous, 2970) << "frame " << i;
            EXPECT_LE(tick - previous, 3030) << "frame " << i;
        }
        previous = tick;
    }
    // After 30 s the time line is within half a frame of the capture clock.
    const int64_t captured = int64_t(899 * frame_us * 9 / 100);
    EXPECT_LT(std::llabs(previous - first - captured), 1500);
}

TEST(H264Framer, UnitThatBeginsWithAStartCodeIsNotTakenForAParameterSet) {
    struct case_t {
        const char *what;
        std::vector<uint8_t> unit;
        bool saved;
        bool reported;  // "start code seen in the input"
    };
    const case_t cases[] = {
        {"sps",                          {0x67, 0x42, 0x00, 0x1e, 0x95},             true,  false},
        {"sps holding 00 00 01 inside",  {0x67, 0x42, 0x00, 0x00, 0x01, 0x1e},       true,  false},
        {"four-byte start code",         {0x00, 0x00, 0x00, 0x01, 0x67, 0x42},       false, true },
        {"three-byte start code",        {0x00, 0x00, 0x01, 0x67, 0x42},             false, true },
        {"three-byte code, 4-byte unit", {0x00, 0x00, 0x01, 0x67},                   false, true },
        {"slice",                        {0x41, 0x9a, 0x00, 0x00, 0x00, 0x01, 0x02}, false, false},
    };
    for (const case_t &c : cases) {
        std::unique_ptr<H264VideoLiveDiscreteFramer> framer = H264VideoLiveDiscreteFramer::createNew();
        framer->beginAccessUnit();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        framer->afterGettingFrame(c.unit.data(), static_cast<uint32_t>(c.unit.size()));
        std::string console = testing::internal::GetCapturedStdout();
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!framer->sps().empty(), c.saved) << c.what;
        EXPECT_EQ(errors.find("'start code' seen in the input") != std::string::npos, c.reported) << c.what;
        // A good unit is not dumped on the console.
        if (!c.reported) {
            EXPECT_EQ(console.find("error frame data"), std::string::npos) << c.what << ": " << console;
        }
        framer->abandonAccessUnit();
    }
}
