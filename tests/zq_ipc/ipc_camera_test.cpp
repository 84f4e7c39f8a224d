// The IPC camera in the real program on the board simulator: started by a
// real page over the WebSocket, played by ffprobe and ffmpeg over RTSP.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "node_client.h"
#include "raw_client.h"
#include "program_fixture.h"

using namespace pelmora_test;
namespace fs = std::filesystem;

namespace {

// Returns standard output only. The exit status is dropped, so a command that cannot be run and
// one that prints nothing both give an empty string.
std::string run_command(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

class IpcCamera : public test_support::program_test_t {
protected:
    IpcCamera() : program_test_t("pelmora_ipc_camera") {}

    void SetUp() override
    {
        program_test_t::SetUp();
        if (!HasFatalFailure()) start();
    }

    void TearDown() override
    {
        for (const std::string &file : dumps_) {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    }

    void start()
    {
        // Room for the idle players of the descriptor case.
        ASSERT_TRUE(program_.start_in(root_.string(), {"PELMORA_RTSP_MAX_CLIENTS=4096"}))
            << program_.program_path() << " is not built";
        ASSERT_TRUE(program_.wait_ready()) << "no WebSocket or RTSP server:\n" << console_tail();
    }

    std::string console_tail() const { return program_.console_tail(6000); }

    std::string url(int chn = 0) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(rtsp_port_) + "/stream_chn" + std::to_string(chn) + ".h264";
    }

    // The next text from the page's connection that contains `part`, skipping others; empty when none came.
    static std::string text_with(NodeClient &node, const std::string &part, int timeout_ms = 20000)
    {
        // One deadline covers the whole search, so a steady flow of other texts cannot extend it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count();
            // Less than a millisecond before the deadline the cast gives 0; 1 is passed then, so
            // the limit stays positive.
            Json event = node.expect("text", 0, left > 0 ? left : 1);
            if (!event) {
                break;
            }
            std::string data = json_text(event.get(), "data");
            // Texts without `part` are dropped, and a later call cannot find them. Callers must
            // therefore ask for messages in the order in which they arrive.
            if (data.find(part) != std::string::npos) {
                return data;
            }
        }
        return "";
    }

    // Total length of the next n binary frames of the page; -1 when they did not come.
    static double binary_bytes(NodeClient &node, int n)
    {
        double bytes = 0;
        for (int i = 0; i < n; i++) {
            // The limit of 10 seconds applies to each frame, so 60 frames may take up to 600
            // seconds before this gives up.
            Json event = node.expect("binary", 0, 10000);
            if (!event) {
                return -1;
            }
            bytes += json_number(event.get(), "len");
        }
        return bytes;
    }

    // The configuration travels as a JSON string inside "param", not as a nested object, which is
    // why json_quote has to escape its quotation marks. Only the first of the two pipelines
    // counts, as pipeline_num is 1.
    static std::string start_message(int bitrate)
    {
        const std::string config = "{\"solution_id\":0,\"disp_dev\":0,\"ipc_solution\":{\"pipeline_num\":1,\"pipelines\":"
                                   "[{\"sensor_name\":\"F37\",\"venc_bitrate\":" +
                                   std::to_string(bitrate) +
                                   ",\"alog_id\":2},{\"sensor_name\":\"\",\"venc_bitrate\":0,\"alog_id\":0}]}}";
        return "{\"kind\":1,\"param\":" + json_quote(config) + "}";
    }

    // "codec_name=h264 width=1920 height=1080 frames=N" of a player reading 30 frames over the transport.
    std::string probe(const char *transport) const
    {
        // timeout ends a player whose stream stalls, so the test fails on the comparison instead
        // of hanging. Error output is discarded to keep it out of the compared line.
        const std::string out = run_command("timeout 30 ffprobe -v error -rtsp_transport " + std::string(transport) +
                                            " -count_frames -read_intervals %+#30 -select_streams v:0 -show_entries "
                                            "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                            url() + "' 2>/dev/null");
        // Without a newline find gives npos, and substr then returns the whole text.
        return out.substr(0, out.find('\n'));
    }


    std::vector<std::string> dumps_;
};

// With the descriptor limit raised and a thousand idle players connected, the
// encoder's descriptor lies past FD_SETSIZE when the camera starts: it must
// stream all the same.
TEST_F(IpcCamera, StreamsWhenItsEncoderDescriptorLiesPastFdSetsize)
{
    constexpr int kIdle = 1100;
    struct rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < rlim_t(kIdle + 200)) GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max;
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    NodeClient node;
    node.open(0, ws_port_);
    ASSERT_TRUE(node.expect("open", 0));
    std::vector<std::unique_ptr<RawClient>> idle;
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    for (int i = 0; i < kIdle; i++) {
        auto client = std::make_unique<RawClient>(rtsp_port_);
        ASSERT_TRUE(client->connected()) << "idle player " << i;
        // Each answered before the next comes: past its first request, its descriptor taken in the camera.
        ASSERT_EQ(send(client->fd(), options.data(), options.size(), MSG_NOSIGNAL), ssize_t(options.size()));
        struct pollfd pfd = {client->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "idle player " << i;
        char reply[512];
        ASSERT_GT(recv(client->fd(), reply, sizeof reply, 0), 0);
        idle.push_back(std::move(client));
    }
    node.send(0, start_message(8192));
    ASSERT_NE(text_with(node, "{\"kind\":1,\"Status\":\"200\"}"), "") << console_tail();
    EXPECT_EQ(probe("tcp"), "h264,1920,1080,30") << console_tail();
    EXPECT_EQ(program_.console_tail(1 << 20).find("KR_VENC_GetFd failed"), std::string::npos);
    idle.clear();
    limit.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// One page connection lives through the whole scenario, and each step builds on the state the
// previous one left, so the steps cannot be reordered freely.
TEST_F(IpcCamera, PageStartsItPlayersPlayItAndTheNextStartRebuildsIt)
{
    NodeClient node;
    node.open(0, ws_port_);
    ASSERT_TRUE(node.expect("open", 0));
    node.send(0, start_message(8192));
    // The players start only after this reply; before it there may be no stream to connect to.
    ASSERT_NE(text_with(node, "{\"kind\":1,\"Status\":\"200\"}"), "") << console_tail();

    for (const char *transport : {"tcp", "udp"}) {
        EXPECT_EQ(probe(transport), "h264,1920,1080,30") << transport << "\n" << console_tail();
    }
    // ffmpeg decodes what it gets for two seconds over UDP.
    const std::string decoded = run_command("timeout 30 ffmpeg -nostdin -v error -rtsp_transport udp -i '" + url() +
                                            "' -t 2 -f null - -progress - 2>/dev/null | sed -n 's/^frame=//p' | tail -1");
    // sed and tail leave the last frame count that ffmpeg reported. 30 frames in two seconds is a
    // low bar of 15 per second, and empty output fails as well, since atoi gives 0.
    EXPECT_GE(atoi(decoded.c_str()), 30) << "ffmpeg over UDP decoded " << decoded;

    EXPECT_NE(text_with(node, "\"yolov5_result\""), "") << "no network results on the page";

    // The live video of the page: NAL units, among them the key frames' parameter sets.
    node.send(0, "{\"kind\":3,\"stream_chn\":0}");
    bool sps = false;
    // Type 7 is the sequence parameter set in H.264. It comes with key frames, so joining in the
    // middle of a group may take many units before one appears. The head is in hexadecimal:
    // 00000001 is the four-byte start code.
    for (int i = 0; i < 120 && !sps; i++) {
        Json unit = node.expect("binary", 0, 10000);
        ASSERT_TRUE(unit) << console_tail();
        EXPECT_EQ(json_text(unit.get(), "head").substr(0, 8), "00000001");
        sps = json_number(unit.get(), "type") == 7;
    }
    EXPECT_TRUE(sps) << "no sequence parameter set in the page's video";
    // Has to be measured before the next command, while the encoder still runs at 8192.
    const double before = binary_bytes(node, 60);

    // Bit rate down while it plays.
    node.send(0, "{\"kind\":7,\"bitrate\":256}");
    // These units may still have been encoded at the old rate. Counting them would make `after`
    // too large.
    binary_bytes(node, 30);
    const double after = binary_bytes(node, 60);
    // The set rate falls by a factor of 8192 / 256 = 32, but the test asks only for more than 3,
    // as real sizes also depend on the picture: 600000 bytes before would need fewer than 200000
    // after.
    EXPECT_GT(before, 3 * after) << "bytes of 60 units at 8192 kbit/s: " << before << ", at 256: " << after;

    // A JPEG dump is announced to the page.
    node.send(0, "{\"kind\":2,\"snap_type\":\"jpeg\"}");
    const std::string announced = text_with(node, "\"kind\":2");
    // After a timeout `announced` is empty, parsing gives null and the test ends here.
    Json message(cJSON_Parse(announced.c_str()));
    ASSERT_TRUE(message) << announced;
    const std::string file = json_text(message.get(), "Filename");
    // Recorded at once, so that TearDown removes the file even when a later ASSERT ends the test.
    dumps_.push_back(file);
    // rfind with position 0 tests only the start of the string, so this checks a prefix.
    EXPECT_EQ(file.rfind("/tmp/isp_pipeId0_1920_1080_", 0), 0u) << announced;
    EXPECT_TRUE(fs::exists(file)) << file;

    // Start again: everything is torn down and built anew, and players reconnect.
    node.send(0, "{\"kind\":4,\"stream_chn\":0}");
    // The second round replaces a pipeline that was itself built by a restart.
    for (int cycle = 0; cycle < 2; cycle++) {
        node.send(0, start_message(4096));
        ASSERT_NE(text_with(node, "{\"kind\":1,\"Status\":\"200\"}"), "") << console_tail();
        EXPECT_EQ(probe("tcp"), "h264,1920,1080,30") << "after restart " << cycle << "\n" << console_tail();
    }

    // The page is still connected here, so the program has to end with status 0 while it has a
    // client.
    EXPECT_EQ(program_.stop(SIGTERM), 0) << console_tail();
}

}  // namespace
