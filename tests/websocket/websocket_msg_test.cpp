// The page's JSON messages, sent by a real WebSocket client, answered by the
// real server through the real command bus and camera handle.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "board_clock.h"
#include "page_fixture.h"
#include "solution_impl.h"
#include "websocket_msg.h"

using namespace pelmora_test;

namespace {

// Sends the page's JSON requests and checks the replies together with what reached the camera and
// the bus, as noted by TestSolution and RtspRecorder. A request that has no reply of its own is
// followed by one that has, or its effect is polled with wait_until. Both recorders are static and
// cleared only in the fixture's SetUp, so loops over several cases compare with counts taken just
// before each request. One test bypasses the network and calls handle_user_msg directly to see its
// result.
constexpr char kAppStatus[] = "{\"kind\":1,\"app_status\": \"请检查sensor是否连接正常\"}";

TEST_F(PageProtocolTest, StartPublishesEveryEncoderChannelThenAnswers200) {
    NodeClient node;
    open_page(node, 0, 1);
    start_camera(node, 0);
    EXPECT_EQ(TestSolution::init_count(), 1);
    EXPECT_EQ(TestSolution::start_count(), 1);
    // The channel mask 0x5 has bits 0 and 2 set, so channel 1 is left out. The old streams are
    // withdrawn before the new ones are added, and buf is the test solution's 1 << 20 = 1048576.
    const std::vector<std::string> expected = {
        "del",
        "stream_chn0.h264 rtsp_id_h264_chn0 name_h264_chn0 fps=30 buf=1048576 video=1/0 audio=0 port=0",
        "stream_chn2.h264 rtsp_id_h264_chn2 name_h264_chn2 fps=30 buf=1048576 video=1/0 audio=0 port=0",
    };
    EXPECT_EQ(RtspRecorder::recorded(), expected);

    // A second start tears the first down and builds again.
    start_camera(node, 0);
    EXPECT_EQ(TestSolution::init_count(), 2);
    // Each start makes three calls, one withdrawal and two publications, so two starts give six.
    EXPECT_EQ(RtspRecorder::recorded().size(), 6u);
}

TEST_F(PageProtocolTest, StartWithoutAUsableSolutionAnswersAppStatus) {
    NodeClient node;
    open_page(node, 0, 1);
    // Only id 9 is installed by the fixture, so 7 names no usable solution.
    node.send(0, start_message("{\"solution_id\":7}"));
    EXPECT_EQ(next_text(node, 0, 10000), kAppStatus);
    EXPECT_EQ(RtspRecorder::recorded(), std::vector<std::string>{"del"}) << "streams stay withdrawn";
}

class InformationTest : public PageProtocolTest {
protected:
    // Probes the board before the server and its threads exist, so the expected value is read
    // without competing with a page's request for the same hardware.
    void before_server() override {
        hard_capability_t probe = {};
        zq_get_hard_capability(&probe);
        sensors_ = probe.sensor_list;
    }
    uint32_t sensors_ = 0;
};

TEST_F(InformationTest, InformationGivesFourRepliesInOrder) {
    NodeClient node;
    open_page(node, 0, 1);
    start_camera(node, 0);
    node.send(0, "{\"kind\":6}");
    EXPECT_NE(sensors_, 0u) << "the simulated board has a sensor";
    EXPECT_EQ(next_text(node, 0), "{\"kind\":6,\"sensor_list\": " + std::to_string(sensors_) + "}");

    std::string configs = next_text(node, 0);
    const std::string prefix = "{\"kind\":6,\"solution_configs\": ";
    ASSERT_EQ(configs.rfind(prefix, 0), 0u) << configs;
    // The prefix fixes only the start of the reply; parsing shows that the embedded configuration
    // leaves the whole message valid JSON. The config pointer below leads into this tree, so whole
    // has to outlive it.
    Json whole(cJSON_Parse(configs.c_str()));
    ASSERT_TRUE(whole) << "not JSON: " << configs;
    const cJSON *config = cJSON_GetObjectItemCaseSensitive(whole.get(), "solution_configs");
    // It is the test solution's id because start_camera sent a configuration with it, so the reply
    // reflects the running configuration and not the defaults.
    EXPECT_EQ(json_number(config, "solution_id"), TestSolution::kId);

    std::string version = next_text(node, 0);
    const std::string head = "{\"kind\":6,\"app_version\": \"pelmora camera build time:";
    ASSERT_EQ(version.rfind(head, 0), 0u) << version;
    // "Jan 28 2023 11:59:59": the build date and time of the program.
    std::string stamp = version.substr(head.size());
    // The date and time take 3 + 1 + 2 + 1 + 4 + 1 + 8 = 20 characters, and the closing quote and
    // brace make 22. A one-digit day is padded with a space, which keeps the length constant.
    ASSERT_EQ(stamp.size(), 22u) << version;
    EXPECT_EQ(stamp.substr(20), "\"}");
    struct tm parsed = {};
    const std::string date_time = stamp.substr(0, 20);
    const char *end = strptime(date_time.c_str(), "%b %d %Y %H:%M:%S", &parsed);
    // strptime returns where it stopped; only a stop at the terminator means that the whole stamp
    // was a date and time.
    EXPECT_TRUE(end != nullptr && *end == '\0') << stamp;
    EXPECT_GE(parsed.tm_year + 1900, 2024) << stamp;
    EXPECT_EQ(next_text(node, 0), "{\"kind\":6,\"chip_type\": \"ZQB\"}");
}

TEST_F(PageProtocolTest, InformationWithoutChipTypeStopsAfterThreeReplies) {
    NodeClient node;
    open_page(node, 0, 1);
    node.send(0, "{\"kind\":6}");  // no camera: the chip type cannot be read
    EXPECT_EQ(next_text(node, 0).rfind("{\"kind\":6,\"sensor_list\"", 0), 0u);
    EXPECT_EQ(next_text(node, 0).rfind("{\"kind\":6,\"solution_configs\"", 0), 0u);
    EXPECT_EQ(next_text(node, 0).rfind("{\"kind\":6,\"app_version\"", 0), 0u);
    // This text serves as an end mark: a fourth reply, had there been one, would have arrived
    // before it.
    ASSERT_EQ(websocket_send_message("after"), 0);
    EXPECT_EQ(next_text(node, 0), "after");
}

struct SnapCase {
    const char *snap_type;
    int param;  // -1: no dump
};

TEST_F(PageProtocolTest, SnapTypeSelectsTheFirstDumpItBegins) {
    NodeClient node;
    open_page(node, 0, 1);
    start_camera(node, 0);
    // An empty type begins every name, and it selects RAW, so RAW is tried first. "jpegs" is
    // longer than the name it resembles and therefore begins none, just like "png".
    const SnapCase cases[] = {
        {"j", CAMERA_PARAM_SNAP_JPEG}, {"jpeg", CAMERA_PARAM_SNAP_JPEG}, {"y", CAMERA_PARAM_SNAP_YUV},
        {"raw", CAMERA_PARAM_SNAP_RAW}, {"", CAMERA_PARAM_SNAP_RAW},     {"png", -1},
        {"jpegs", -1},
    };
    for (const auto &c : cases) {
        size_t before = TestSolution::sets().size();
        // The server prints from within this process, so capturing has to begin before the message
        // is sent and may end only after the later request has been answered.
        testing::internal::CaptureStdout();
        node.send(0, std::string("{\"kind\":2,\"snap_type\":\"") + c.snap_type + "\"}");
        // The page's messages are handled in order: once a later request has
        // been answered, this one has been handled.
        node.send(0, "{\"kind\":9}");
        EXPECT_EQ(next_text(node, 0).rfind("{\"kind\":6,\"solution_configs\"", 0), 0u);
        std::string out = testing::internal::GetCapturedStdout();
        std::vector<uint32_t> sets = TestSolution::sets();
        if (c.param < 0) {
            EXPECT_EQ(sets.size(), before) << c.snap_type;
            EXPECT_NE(out.find("WS cmder undefined!"), std::string::npos) << c.snap_type;
        } else {
            // Stops the test if nothing was recorded, because back() on an empty vector is
            // undefined.
            ASSERT_EQ(sets.size(), before + 1) << c.snap_type;
            EXPECT_EQ(sets.back(), static_cast<uint32_t>(c.param)) << c.snap_type;
            // The recorder stores 0 both for a payload whose first word is 0 and for one that is
            // missing or shorter than four bytes.
            EXPECT_EQ(TestSolution::values().back(), 0u);
        }
        EXPECT_NE(out.find(std::string("WS_CMD_SNAP type: ") + c.snap_type + "\n"), std::string::npos);
    }
}

TEST_F(PageProtocolTest, BitRateReachesTheCamera) {
    NodeClient node;
    open_page(node, 0, 1);
    start_camera(node, 0);
    node.send(0, "{\"kind\":7,\"bitrate\":2048}");
    // The test waits for the effect and not for a reply. The recorder appends id and value under
    // one lock, so once the id is visible its value is too.
    ASSERT_TRUE(wait_until([] { return !TestSolution::sets().empty(); }));
    EXPECT_EQ(TestSolution::sets().back(), static_cast<uint32_t>(CAMERA_PARAM_BITRATE));
    EXPECT_EQ(TestSolution::values().back(), 2048u);
}

TEST_F(PageProtocolTest, SaveWritesTheConfigurationAndDefaultsComeBack) {
    NodeClient node;
    open_page(node, 0, 1);
    // The configuration travels as JSON text inside a JSON string, so its quotes have to be
    // escaped by json_quote.
    node.send(0, "{\"kind\":8,\"param\":" + json_quote("{\"solution_id\":1,\"disp_dev\":3}") + "}");
    const std::string file = root_ + "/test_data/zq_config.json";
    // Handled in order: once kind 6 is answered, the save is done.
    node.send(0, "{\"kind\":6}");
    // Without a camera kind 6 gives three replies. All of them have to be read here, or the answer
    // to kind 9 below would be mistaken for one of these.
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(next_text(node, 0).empty());
    std::stringstream saved;
    // If the file is missing, nothing is inserted and the text stays empty; parsing then fails and
    // the assertion below reports it.
    saved << std::ifstream(file).rdbuf();
    Json config(cJSON_Parse(saved.str().c_str()));
    ASSERT_TRUE(config) << saved.str();
    EXPECT_EQ(json_number(config.get(), "solution_id"), 1);
    EXPECT_EQ(json_number(config.get(), "disp_dev"), 3);

    node.send(0, "{\"kind\":9}");
    std::string reply = next_text(node, 0);
    ASSERT_EQ(reply.rfind("{\"kind\":6,\"solution_configs\": ", 0), 0u) << reply;
    Json restored(cJSON_Parse(reply.c_str()));
    ASSERT_TRUE(restored);
    const cJSON *configs = cJSON_GetObjectItemCaseSensitive(restored.get(), "solution_configs");
    EXPECT_NE(json_number(configs, "disp_dev"), 3) << "the defaults replace the saved values";
    std::stringstream after;
    after << std::ifstream(file).rdbuf();
    Json file_config(cJSON_Parse(after.str().c_str()));
    ASSERT_TRUE(file_config);
    // Compares the file with the reply instead of a fixed number, so the defaults may change as
    // long as both agree.
    EXPECT_EQ(json_number(file_config.get(), "solution_id"), json_number(configs, "solution_id"));
}

struct ClockCase {
    const char *time;  // as the page writes it
    time_t seconds;
};

TEST_F(PageProtocolTest, ClockMessageSetsTheBoardClockNotTheHost) {
    NodeClient node;
    open_page(node, 0, 1);
    // A page may send fractional seconds (Date.now() / 1000): they are cut.
    const ClockCase cases[] = {{"1000000000", 1000000000}, {"1200000000.75", 1200000000}};
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        node.send(0, std::string("{\"kind\":5,\"time\":") + c.time + "}");
        struct timespec board = {};
        // The clock runs on after it is set, so a window of 100 seconds is accepted in place of an
        // exact value. The two cases lie 200 million seconds apart, so the setting of the first
        // cannot satisfy the second.
        bool moved = wait_until([&] {
            zq_board_clock_gettime(&board);
            return board.tv_sec >= c.seconds && board.tv_sec < c.seconds + 100;
        });
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(moved) << c.time << ": board clock at " << board.tv_sec;
        // The limit lies above both times sent, so a host clock set to either of them would fail
        // here.
        EXPECT_GT(time(nullptr), 1600000000) << "the host clock was changed";
        EXPECT_NE(out.find("sync pc time to : " + std::to_string(c.seconds) + "\n"), std::string::npos) << c.time;
    }
}

// The numbers are kept as text so that their exact JSON spelling, such as an exponent or a
// fraction, reaches the parser.
struct NumberCase {
    const char *kind;
    const char *bitrate;
    uint32_t applied;
};

TEST_F(PageProtocolTest, NumbersAreReadAsIntegersCutTowardZero) {
    NodeClient node;
    open_page(node, 0, 1);
    start_camera(node, 0);
    // The kind is cut as well: 7.5 acts as 7. 1e3 is read as 1000, and -0.7 becomes 0, since
    // cutting goes toward zero and not down to -1.
    const NumberCase cases[] = {
        {"7", "2048", 2048}, {"7", "2048.9", 2048}, {"7.5", "1e3", 1000}, {"7", "-0.7", 0}, {"7", "3000000.0", 3000000},
    };
    for (const auto &c : cases) {
        size_t before = TestSolution::sets().size();
        node.send(0, std::string("{\"kind\":") + c.kind + ",\"bitrate\":" + c.bitrate + "}");
        // Waits for exactly one more entry, so the values read below belong to this case and not
        // to the one before.
        ASSERT_TRUE(wait_until([&] { return TestSolution::sets().size() == before + 1; })) << c.bitrate;
        EXPECT_EQ(TestSolution::sets().back(), static_cast<uint32_t>(CAMERA_PARAM_BITRATE)) << c.bitrate;
        EXPECT_EQ(TestSolution::values().back(), c.applied) << c.bitrate;
    }
}

TEST_F(PageProtocolTest, UnknownKindsAreReportedAndIgnored) {
    NodeClient node;
    open_page(node, 0, 1);
    // One value just past the highest kind used here, one below zero, and the largest signed
    // 32-bit number.
    for (const char *message : {"{\"kind\":10}", "{\"kind\":-1}", "{\"kind\":2147483647}"}) {
        testing::internal::CaptureStdout();
        node.send(0, message);
        node.send(0, "{\"kind\":9}");
        EXPECT_EQ(next_text(node, 0).rfind("{\"kind\":6,\"solution_configs\"", 0), 0u) << message;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("WS cmder undefined!"), std::string::npos) << message;
    }
}

struct MalformedCase {
    const char *name;
    std::string text;
};

TEST_F(PageProtocolTest, MalformedMessagesAreIgnoredAndTheConnectionGoesOn) {
    NodeClient node;
    open_page(node, 0, 1);
    start_camera(node, 0);
    // 2048 characters, used for each of the text members that has a length limit.
    const std::string too_long(2048, 'x');
    const MalformedCase cases[] = {
        {"not JSON", "{kind:6"},
        {"JSON but no object", "[6]"},
        {"no kind", "{\"param\":\"{}\"}"},
        {"kind as text", "{\"kind\":\"6\"}"},
        {"kind out of range", "{\"kind\":1e12}"},
        {"start without param", "{\"kind\":1}"},
        {"param not a string", "{\"kind\":1,\"param\":{\"solution_id\":7}}"},
        {"param too long", "{\"kind\":1,\"param\":\"" + too_long + "\"}"},
        {"snap_type not a string", "{\"kind\":2,\"snap_type\":1}"},
        {"snap_type too long", "{\"kind\":2,\"snap_type\":\"" + too_long + "\"}"},
        {"stream_chn as text", "{\"kind\":3,\"stream_chn\":\"0\"}"},
        {"stream_chn no channel", "{\"kind\":3,\"stream_chn\":-1}"},
        {"stream_chn beyond the channels", "{\"kind\":3,\"stream_chn\":32}"},
        {"stop without stream_chn", "{\"kind\":4}"},
        {"time as text", "{\"kind\":5,\"time\":\"now\"}"},
        {"bitrate as text", "{\"kind\":7,\"bitrate\":\"1\"}"},
        {"bitrate missing", "{\"kind\":7}"},
        {"save param as object", "{\"kind\":8,\"param\":{}}"},
        {"save param too long", "{\"kind\":8,\"param\":\"" + too_long + "\"}"},
    };
    for (const auto &c : cases) {
        // Counts are taken per case because start_camera has already left entries in the
        // recorders. They are compared after kind 9 as well, so kind 9 itself must neither set a
        // parameter, publish a stream nor start the camera.
        size_t sets_before = TestSolution::sets().size();
        size_t rtsp_before = RtspRecorder::recorded().size();
        int inits_before = TestSolution::init_count();
        node.send(0, c.text);
        node.send(0, "{\"kind\":9}");
        // The very next text has to be the answer to kind 9, so a malformed message that drew any
        // reply would show up here.
        std::string reply = next_text(node, 0);
        EXPECT_EQ(reply.rfind("{\"kind\":6,\"solution_configs\"", 0), 0u) << c.name << ": got " << reply;
        EXPECT_EQ(TestSolution::sets().size(), sets_before) << c.name;
        EXPECT_EQ(RtspRecorder::recorded().size(), rtsp_before) << c.name;
        EXPECT_EQ(TestSolution::init_count(), inits_before) << c.name;
        EXPECT_EQ(list_size(g_ws_instance->list), 1) << c.name;
    }
}

struct ResultCase {
    const char *name;
    std::string text;
    bool page_gone;  // the page closed its end before the request
    int32_t result;
};

// handle_user_msg as the page thread calls it, on a client record over a
// socket pair: -1 only when the request itself failed, never because the
// page could not be answered.
TEST_F(PageProtocolTest, RequestResultTellsWhetherTheRequestFailed) {
    // The table is a sequence and its order matters: the start with the test solution leaves a
    // camera running, which is why kind 6 fails with -1 before it and gives 0 after it.
    const ResultCase cases[] = {
        // No camera yet.
        {"not JSON", "{kind:9", false, -1},
        {"nothing", "{\"kind\":0}", false, 0},
        {"unknown kind", "{\"kind\":10}", false, 0},
        {"member missing", "{\"kind\":7}", false, -1},
        {"defaults", "{\"kind\":9}", false, 0},
        {"defaults to a page that has gone", "{\"kind\":9}", true, 0},
        {"information without a chip type", "{\"kind\":6}", false, -1},
        {"dump without a camera", "{\"kind\":2,\"snap_type\":\"raw\"}", false, -1},
        {"dump of no known type", "{\"kind\":2,\"snap_type\":\"png\"}", false, 0},
        {"push of a channel without information", "{\"kind\":3,\"stream_chn\":0}", false, -1},
        {"stop without a push", "{\"kind\":4,\"stream_chn\":0}", false, 0},
        {"start of a solution that does not exist", start_message("{\"solution_id\":7}"), false, -1},
        // From here on the test solution runs.
        {"start for a page that has gone", start_message(test_config()), true, 0},
        {"information for a page that has gone", "{\"kind\":6}", true, 0},
        {"information", "{\"kind\":6}", false, 0},
    };
    for (const auto &c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // With the other end closed, writing to pair[0] fails with EPIPE. The expected result is
        // still 0, because the request itself was carried out.
        if (c.page_gone) close(pair[1]);
        // The socket and the duplicated string go with the client record until client_free; the
        // test itself closes only pair[1].
        ws_client_t *client = client_new(pair[0], strdup("socketpair"));
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(handle_user_msg(g_ws_instance->list, client, c.text.c_str()), c.result) << c.name;
        client_free(client);
        if (!c.page_gone) close(pair[1]);
    }
}

TEST_F(PageProtocolTest, TwoPagesAreAnsweredEachOnItsOwn) {
    NodeClient node;
    open_page(node, 0, 1);
    open_page(node, 1, 2);
    node.send(0, "{\"kind\":9}");
    node.send(1, "{\"kind\":6}");
    EXPECT_EQ(next_text(node, 0).rfind("{\"kind\":6,\"solution_configs\"", 0), 0u);
    EXPECT_EQ(next_text(node, 1).rfind("{\"kind\":6,\"sensor_list\"", 0), 0u);
    // Page 0 asked for one reply only.
    ASSERT_EQ(websocket_send_message("both"), 0);
    // Had any of page 1's replies gone to page 0 as well, it would have arrived ahead of this
    // text. Page 1 is not asked for it, since it still has unread replies to its kind 6.
    EXPECT_EQ(next_text(node, 0), "both");
}

}  // namespace
