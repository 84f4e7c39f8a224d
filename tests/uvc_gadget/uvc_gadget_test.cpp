// The simulated UVC gadget against a host on its socket: negotiation, the
// handlers' calls and their order, one host at a time, hosts that vanish or
// stall, and bytes that are no protocol.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_tmpdir.h"
#include "uvc_gadget.h"
#include "uvc_host_client.h"
#include "zq_sim.h"

namespace {

using uvc_host::client_t;
using uvc_host::frame_t;

// Runs a gadget context inside the test process and talks to it as a host over a Unix socket in a
// temporary directory. The fixture names that socket in the environment, start() creates the
// context, registers the three handlers and begins serving, and the tests then send commands
// through client_t. The handlers write into one recorder_t, so a test can compare what the host
// received with what the handlers were asked to do. Where no reply marks the moment something
// happened, wait_for polls the recorder.
constexpr int kWaitMs = 5000;

// What the handlers saw; the library calls them on its own thread.
struct recorder_t {
    std::mutex lock;
    std::vector<std::string> events;  // "on WxH FCC", "off"
    // Counts every call of on_prepare, refused ones included, while handed_out counts only calls
    // that gave a buffer away. Once a stream has ended, released must equal handed_out: a lower
    // value is a leaked frame, a higher one a double release.
    std::atomic<int> prepared{0};
    std::atomic<int> handed_out{0};
    std::atomic<int> released{0};
    std::atomic<int> prepare_result{0};
    std::atomic<uint32_t> frame_size{1000};
    std::vector<uint8_t> pattern;

    void note(const std::string &e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    // Returns a copy made under the lock, so a test can compare the list while the library's
    // thread goes on appending.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
};

int32_t on_stream(uvc_context_t *ctx, int32_t is_on, void *user)
{
    auto *r = static_cast<recorder_t *>(user);
    // The code is four characters without a terminator; the zeroed fifth byte ends the string.
    char fcc[5] = {};
    memcpy(fcc, &ctx->fcc, 4);
    r->note(is_on ? "on " + std::to_string(ctx->width) + "x" + std::to_string(ctx->height) + " " + fcc : "off");
    return 0;
}

int32_t on_prepare(uvc_context_t *ctx, void **buf, int32_t *len, void **entity, void *user)
{
    auto *r = static_cast<recorder_t *>(user);
    r->prepared++;
    // Leaves before anything is allocated or counted, so a call refused here is not owed a
    // release.
    if (!ctx->stream_on || r->prepare_result.load() < 0) {
        return r->prepare_result.load();
    }
    const uint32_t size = r->frame_size.load();
    // The vector is the frame's owner and travels as the entity, while buf points into its
    // storage. The bytes therefore stay valid until on_release deletes the vector, and its size
    // must not change in between.
    auto *frame = new std::vector<uint8_t>(size);
    // A pattern that wraps at 256, so that shifted data shows: byte 0 is 7, byte 1 is 38, byte 8
    // is 255 and byte 9 is 286 - 256 = 30.
    for (uint32_t i = 0; i < size; i++) {
        (*frame)[i] = (uint8_t)(i * 31 + 7);
    }
    *buf = frame->data();
    *len = (int32_t)size;
    *entity = frame;
    r->handed_out++;
    return 0;
}

int32_t on_release(uvc_context_t *, void **entity, void *user)
{
    auto *r = static_cast<recorder_t *>(user);
    // The cast has to name the very type on_prepare allocated, since the entity arrives as a bare
    // void pointer.
    delete static_cast<std::vector<uint8_t> *>(*entity);
    *entity = nullptr;
    r->released++;
    return 0;
}

// Checks the condition before the deadline, so a condition that already holds succeeds whatever
// the timeout. The steady clock keeps the wait independent of changes to the system time.
template <typename Pred>
bool wait_for(Pred pred, int timeout_ms = kWaitMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class UvcGadget : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        socket_ = (tmp_.path() / "uvc.sock").string();
        // Has to be set before a test starts its context, as this is how the device learns the
        // fixture's socket path; the last argument replaces a value inherited from the shell.
        setenv("ZQ_SIM_UVC_SOCKET", socket_.c_str(), 1);
        zq_sim_reset();
        uvc_gadget_user_params_init(&params_);
        params_.trace = 0;
    }
    void TearDown() override
    {
        // The pointer is still null in tests that never call start(). Deinit belongs here and not
        // in a destructor of a later member, because the handlers hold the address of rec_, which
        // is destroyed only after TearDown.
        if (ctx_) {
            uvc_gadget_deinit(ctx_);
        }
        unsetenv("ZQ_SIM_UVC_SOCKET");
    }

    void start()
    {
        // The handlers are registered between init and start, so they are in place before the
        // first host can connect.
        ASSERT_EQ(uvc_gadget_init(&ctx_, nullptr, nullptr, &params_), 0);
        ASSERT_EQ(uvc_set_streamon_handler(ctx_, on_stream, &rec_), 0);
        ASSERT_EQ(uvc_set_prepare_data_handler(ctx_, on_prepare, &rec_), 0);
        ASSERT_EQ(uvc_set_release_data_handler(ctx_, on_release, &rec_), 0);
        ASSERT_EQ(uvc_gadget_start(ctx_), 0);
    }

    void connect(client_t &host) { ASSERT_TRUE(host.connect(socket_, kWaitMs)) << host.error(); }

    // Uses EXPECT because the function returns a value, and ASSERT's bare return compiles only in
    // void functions. After a failed request the caller gets whatever is in reply, so its own
    // comparison usually fails as well.
    std::string ask(client_t &host, const std::string &line)
    {
        std::string reply;
        EXPECT_TRUE(host.request(line, &reply, kWaitMs)) << line << ": " << host.error();
        return reply;
    }

    test_support::temp_dir_t tmp_{"uvc_gadget"};
    std::string socket_;
    uvc_gadget_user_params_t params_{};
    uvc_context_t *ctx_ = nullptr;
    recorder_t rec_;
};

TEST_F(UvcGadget, ParameterRecordKeepsItsOffsets)
{
    // The offsets are plain numbers, so inserting, removing or widening a member ahead of one of
    // these three fails here even though all the code still compiles.
    EXPECT_EQ(offsetof(uvc_gadget_user_params_t, bulk_mode), 16u);
    EXPECT_EQ(offsetof(uvc_gadget_user_params_t, nbufs), 24u);
    EXPECT_EQ(offsetof(uvc_gadget_user_params_t, trace), 40u);
}

TEST_F(UvcGadget, ListsEveryFormatAtEverySizeUpToTheLargest)
{
    start();
    client_t host;
    connect(host);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the rest of the greeting is left open.
    EXPECT_EQ(host.hello().rfind("HELLO uvc-gadget 1 bulk", 0), 0u) << host.hello();
    std::vector<uvc_host::format_t> formats;
    ASSERT_TRUE(host.list(&formats, kWaitMs)) << host.error();
    // No sensor configured: up to 1920x1080, five sizes for each of four formats.
    ASSERT_EQ(formats.size(), 20u);
    for (const char *fcc : {"H264", "MJPG", "NV12", "H265"}) {
        std::vector<std::string> sizes;
        // Filtering by format lets the device interleave formats, but within one format the sizes
        // must come in exactly the order listed below.
        for (const auto &f : formats) {
            if (f.fourcc == fcc) {
                sizes.push_back(std::to_string(f.width) + "x" + std::to_string(f.height));
                EXPECT_EQ(f.fps, 30u);
            }
        }
        EXPECT_EQ(sizes, (std::vector<std::string>{"320x240", "640x360", "640x480", "1280x720", "1920x1080"})) << fcc;
    }
}

TEST_F(UvcGadget, StreamsFramesAndReleasesEachOnce)
{
    start();
    client_t host;
    connect(host);
    EXPECT_EQ(ask(host, "PROBE NV12 640 360"), "PROBED NV12 640 360");
    ASSERT_TRUE(host.start("NV12", 640, 360, kWaitMs)) << host.error();
    std::vector<frame_t> frames(5);
    for (auto &f : frames) {
        ASSERT_TRUE(host.next_frame(&f, kWaitMs)) << host.error();
        ASSERT_EQ(f.data.size(), 1000u);
        EXPECT_EQ(f.data[999], (uint8_t)(999 * 31 + 7));
        EXPECT_LE(f.request_us, f.received_us);
    }
    // Five frames give four comparisons; a frame lost between two received ones would leave a gap
    // in the numbers.
    for (size_t i = 1; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].seq, frames[i - 1].seq + 1);
    }
    ASSERT_TRUE(host.stop(kWaitMs)) << host.error();
    // Compared without waiting: by the time the stop is answered, every buffer handed out must
    // have come back and the "off" event must be recorded.
    EXPECT_EQ(rec_.released.load(), rec_.handed_out.load());
    EXPECT_EQ(rec_.seen(), (std::vector<std::string>{"on 640x360 NV12", "off"}));

    // A new format after the stream-off; the first one is not kept.
    ASSERT_TRUE(host.start("H264", 1280, 720, kWaitMs)) << host.error();
    frame_t f;
    ASSERT_TRUE(host.next_frame(&f, kWaitMs)) << host.error();
    ASSERT_TRUE(host.stop(kWaitMs));
    EXPECT_EQ(rec_.seen(), (std::vector<std::string>{"on 640x360 NV12", "off", "on 1280x720 H264", "off"}));
    EXPECT_EQ(rec_.released.load(), rec_.handed_out.load());
}

TEST_F(UvcGadget, FailedRequestsSendNothingAndReleaseNothing)
{
    rec_.prepare_result = -22;
    start();
    client_t host;
    connect(host);
    ASSERT_TRUE(host.start("MJPG", 640, 480, kWaitMs));
    // Five calls show that the device keeps asking after a failure, and that it had several
    // chances to send something wrongly before the next check.
    ASSERT_TRUE(wait_for([&] { return rec_.prepared.load() >= 5; }));
    frame_t f;
    // Success here means running into the timeout, so the wait is short: it is spent in full on
    // each passing run.
    EXPECT_FALSE(host.next_frame(&f, 200));
    EXPECT_EQ(rec_.released.load(), 0);
}

TEST_F(UvcGadget, BadCommandsGetAnErrorAndTheHostStaysServed)
{
    start();
    client_t host;
    connect(host);
    const char *bad[] = {
        "HELLO",
        "COMMIT XXXX 640 480",
        "COMMIT MJPG 641 480",
        "COMMIT MJPG 640",
        "COMMIT MJPG 0x10 480",
        "COMMIT MJPG -640 480",
        "COMMIT MJPG 99999999999 480",
        "COMMIT MJPG 8194 480",
        "PROBE H264 8 8",
        "STREAMON",  // nothing committed yet
        "STREAMON now",
        "\x01\x02\xff",
    };
    // Only the "ERROR " prefix is fixed, not the wording. Each further reply also shows that the
    // line before it did not cost the host its connection.
    for (const char *line : bad) {
        EXPECT_EQ(ask(host, line).rfind("ERROR ", 0), 0u) << line;
    }
    EXPECT_TRUE(rec_.seen().empty());
    ASSERT_TRUE(host.start("MJPG", 640, 480, kWaitMs)) << host.error();
    EXPECT_EQ(ask(host, "COMMIT H264 640 480").rfind("ERROR ", 0), 0u);  // not while streaming
    ASSERT_TRUE(host.stop(kWaitMs));
}

TEST_F(UvcGadget, OverlongLineClosesTheConnectionOnly)
{
    start();
    client_t host;
    connect(host);
    ASSERT_TRUE(host.send_line(std::string(4000, 'A')));
    std::string reply;
    ASSERT_TRUE(host.read_line(&reply, kWaitMs));
    EXPECT_EQ(reply, "ERROR line too long");
    EXPECT_FALSE(host.read_line(&reply, kWaitMs));  // closed

    client_t next;
    connect(next);
    EXPECT_EQ(ask(next, "PROBE MJPG 640 480"), "PROBED MJPG 640 480");
}

TEST_F(UvcGadget, OneHostAtATime)
{
    start();
    client_t first;
    connect(first);
    client_t second;
    EXPECT_FALSE(second.connect(socket_, kWaitMs));
    EXPECT_NE(second.error().find("busy"), std::string::npos) << second.error();
    EXPECT_EQ(ask(first, "PROBE MJPG 640 480"), "PROBED MJPG 640 480");
    first.bye(kWaitMs);  // the device has let go when it returns
    connect(second);
}

TEST_F(UvcGadget, VanishedHostTurnsTheStreamOffAndTheNextHostIsServed)
{
    rec_.frame_size = 2 << 20;  // the host leaves with a frame on its way
    start();
    {
        client_t host;
        connect(host);
        ASSERT_TRUE(host.start("NV12", 1920, 1080, kWaitMs));
        frame_t f;
        ASSERT_TRUE(host.next_frame(&f, kWaitMs));
    }
    // Two events are "on" and "off". The host is gone and no reply can mark the stream-off, so it
    // has to be polled.
    ASSERT_TRUE(wait_for([&] { return rec_.seen().size() == 2; }));
    EXPECT_EQ(rec_.seen().back(), "off");
    ASSERT_TRUE(wait_for([&] { return rec_.released.load() == rec_.handed_out.load(); }));

    rec_.frame_size = 1000;
    client_t next;
    connect(next);
    EXPECT_EQ(ask(next, "STREAMON"), "ERROR nothing committed");  // the old commit went with its host
    ASSERT_TRUE(next.start("MJPG", 320, 240, kWaitMs));
    frame_t f;
    ASSERT_TRUE(next.next_frame(&f, kWaitMs)) << next.error();
}

TEST_F(UvcGadget, StopEndsAStreamAHostDoesNotRead)
{
    rec_.frame_size = 4 << 20;
    start();
    client_t host;
    connect(host);
    // Sends the raw lines instead of calling host.start(), so that the test reads neither replies
    // nor frames and the 4194304-byte frame stays unread.
    ASSERT_TRUE(host.send_line("COMMIT NV12 1920 1080") && host.send_line("STREAMON"));
    ASSERT_TRUE(wait_for([&] { return rec_.handed_out.load() >= 1; }));
    EXPECT_EQ(uvc_gadget_stop(ctx_), 0);
    // No polling from here on: when uvc_gadget_stop returns, the stream-off has been reported, the
    // buffers are back and the socket file is gone.
    EXPECT_EQ(rec_.seen().back(), "off");
    EXPECT_EQ(rec_.released.load(), rec_.handed_out.load());
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_LT(uvc_gadget_stop(ctx_), 0);  // not serving any more
}

TEST_F(UvcGadget, StartRefusesASocketPathInUseOrNoSocket)
{
    start();
    uvc_context_t *other = nullptr;
    ASSERT_EQ(uvc_gadget_init(&other, nullptr, nullptr, &params_), 0);
    EXPECT_LT(uvc_gadget_start(other), 0);  // served by the first
    // A refused start still leaves an initialised context behind, which the caller has to deinit
    // before the pointer is used again.
    uvc_gadget_deinit(other);

    const std::string file = (tmp_.path() / "plain").string();
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the device looks at the path.
    std::ofstream(file) << "keep me";
    setenv("ZQ_SIM_UVC_SOCKET", file.c_str(), 1);
    ASSERT_EQ(uvc_gadget_init(&other, nullptr, nullptr, &params_), 0);
    EXPECT_LT(uvc_gadget_start(other), 0);
    uvc_gadget_deinit(other);
    // Reading the text back shows that the refused start neither removed nor overwrote a file that
    // is no socket.
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(UvcGadget, StaleSocketOfAnEndedDeviceIsReplaced)
{
    // Binding creates the socket's file and closing the descriptor does not remove it, which
    // leaves the path occupied with no listener behind it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0);
    close(fd);  // left behind, nobody listening
    start();
    client_t host;
    connect(host);
}

TEST_F(UvcGadget, InitRefusesBadParameters)
{
    struct bad_case_t {
        const char *what;
        void (*spoil)(uvc_gadget_user_params_t *);
    };
    const bad_case_t cases[] = {
        {"no frame rate", [](uvc_gadget_user_params_t *p) { p->fps = 0; }},
        {"frame rate too high", [](uvc_gadget_user_params_t *p) { p->fps = 1000; }},
        {"no buffers", [](uvc_gadget_user_params_t *p) { p->nbufs = 0; }},
    };
    for (const auto &c : cases) {
        // Each case starts from a fresh copy of the valid parameters, so exactly one field is
        // wrong and a refusal can be put down to it.
        uvc_gadget_user_params_t p = params_;
        c.spoil(&p);
        uvc_context_t *ctx = nullptr;
        EXPECT_LT(uvc_gadget_init(&ctx, nullptr, nullptr, &p), 0) << c.what;
    }
    uvc_context_t *ctx = nullptr;
    EXPECT_LT(uvc_gadget_init(&ctx, nullptr, nullptr, nullptr), 0);
    EXPECT_LT(uvc_gadget_start(nullptr), 0);
    EXPECT_LT(uvc_set_streamon_handler(nullptr, on_stream, nullptr), 0);
}

}  // namespace
