// The program as the run command starts it, on free ports in a run folder:
// real players (ffmpeg, ffprobe, an RTSP client) and a real page.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_program.h"
#include "../rtsp_server/rtsp_test_client.h"
#include "node_client.h"
#include "box_fixture.h"

namespace box_test {
namespace {

using pelmora_test::Json;
using pelmora_test::json_number;
using pelmora_test::json_quote;
using pelmora_test::json_text;
using pelmora_test::NodeClient;

using test_support::free_port;
using test_support::port_accepts;

std::string read_file(const fs::path &path) { return test_support::read_text_file(path.string()); }

struct Output {
    int status = -1;  // exit status, -1 when killed at its time limit
    std::string out;
    std::string err;
};

// Runs a program with its output in files, killed after timeout_s.
Output run(const std::vector<std::string> &args, const fs::path &folder, int timeout_s) {
    Output result;
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path out = folder / "run.out", err = folder / "run.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < timeout_s * 100 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(10 * 1000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

int count_entries(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

long resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct ResultCase {
    int chns, alog_id;
    const char *key;
    const char *inner;
    size_t boxes;     // the person in each picture (and the car for the detectors)
    double height;    // of the person's box
    double width_px;  // of the encoded picture (the mosaic with four channels)
    double height_px;
};

// Restarts the camera for the case and checks the next results the page gets.
class BoxProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pelmora_test::ws_package_installed()) << "the ws package is missing: run tools/install-deps.sh";
        ASSERT_FALSE(tmp_.path().empty());
        root_ = tmp_.path();
        for (const char *d : {"bin", "test_data", "model_zoom"}) fs::create_directories(root_ / d);
        for (const auto &e : fs::directory_iterator(fs::path(PELMORA_BINARY_DIR) / "model_zoom"))
            fs::copy_file(e.path(), root_ / "model_zoom" / e.path().filename());
        fs::copy(fs::path(PELMORA_SOURCE_DIR) / "tools/board/default", root_ / "board", fs::copy_options::recursive);
        ws_port_ = free_port(SOCK_STREAM);
        rtsp_port_ = free_port(SOCK_STREAM);
        rtp_port_ = free_port(SOCK_DGRAM) & ~1;
        ASSERT_GT(ws_port_, 0);
        ASSERT_GT(rtsp_port_, 0);
        ASSERT_GT(rtp_port_, 0);
    }

    // Starts the program and waits for its RTSP and WebSocket ports.
    void start() {
        const std::string program_path = std::string(PELMORA_BINARY_DIR) + "/main/src/pelmora_camera";
        ASSERT_TRUE(program_.start(program_path, root_.string(),
                                   {"PELMORA_WS_PORT=" + std::to_string(ws_port_),
                                    "PELMORA_RTSP_PORT=" + std::to_string(rtsp_port_),
                                    "PELMORA_RTP_PORT_BASE=" + std::to_string(rtp_port_),
                                    "ZQ_SIM_SYSROOT=" + (root_ / "board").string(),
                                    "ZQ_SIM_BOARD=" + (root_ / "board/board.txt").string()}))
            << program_path << " is not built";
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
            up = port_accepts(rtsp_port_) && port_accepts(ws_port_);
            if (!up) usleep(20 * 1000);
        }
        ASSERT_TRUE(up) << "the program did not open its ports:\n" << console_tail();
    }

    // Exit status after SIGTERM, or -1 when it did not end in time.
    int stop() { return program_.stop(SIGTERM); }

    std::string console() const { return read_file(root_ / "console.txt"); }
    std::string console_tail() const { return program_.console_tail(); }

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_port_) + "/stream_chn0.h264"; }

    // The program with `seconds` of the moving scene as its stream file, and a page.
    void start_with_page(NodeClient &page, int seconds) {
        if (seconds > 0) copy_clip(root_ / "test_data" / "1080P_test.h264", false, seconds * 30);
        start();
        page.open(0, ws_port_);
        ASSERT_TRUE(page.expect("open", 0));
    }

    // Restarts the camera with a configuration text, as the page's start message does.
    void restart(NodeClient &page, const std::string &config) {
        page.send(0, "{\"kind\":1,\"param\":" + json_quote(config) + "}");
        for (int i = 0; i < 50; ++i) {
            Json event = page.expect("text", 0, 20000);
            ASSERT_TRUE(event) << "no answer to the start message:\n" << console_tail();
            const std::string data = json_text(event.get(), "data");
            if (data.find("\"kind\":1") == std::string::npos) continue;
            ASSERT_EQ(data, "{\"kind\":1,\"Status\":\"200\"}") << console_tail();
            return;
        }
        FAIL() << "no answer to the start message";
    }

    // Body boxes of the next person results, within timeout_ms; empty when none came.
    std::vector<std::vector<double>> next_results(NodeClient &page, const char *key, int timeout_ms,
                                                  const char *inner = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            Json event = page.expect("text", 0, 2000);
            if (!event) continue;
            Json message(cJSON_Parse(json_text(event.get(), "data").c_str()));
            if (!message || json_number(message.get(), "kind") != 3) continue;
            const cJSON *result = cJSON_GetObjectItemCaseSensitive(message.get(), key);
            if (inner && result) result = cJSON_GetObjectItemCaseSensitive(result, inner);
            if (!cJSON_IsArray(result) || cJSON_GetArraySize(result) == 0) continue;
            std::vector<std::vector<double>> boxes;
            const cJSON *entry = nullptr;
            cJSON_ArrayForEach(entry, result) {
                const cJSON *bbox = cJSON_GetObjectItemCaseSensitive(entry, "bbox");
                std::vector<double> box;
                const cJSON *v = nullptr;
                cJSON_ArrayForEach(v, bbox) box.push_back(v->valuedouble);
                if (box.size() == 4) boxes.push_back(box);
            }
            if (!boxes.empty()) return boxes;
        }
        return {};
    }

    // The next results of the case's network: as many boxes as the pictures
    // hold markers, the person's size, all inside the encoded picture and, in
    // a mosaic, two in each half.
    void check_results(NodeClient &page, const ResultCase &r) {
        auto boxes = next_results(page, r.key, 15000, r.inner);
        ASSERT_EQ(boxes.size(), r.boxes) << console_tail();
        double tallest = 0;
        int left = 0, top = 0;
        for (const auto &b : boxes) {
            tallest = std::max(tallest, b[3] - b[1]);
            left += (b[0] + b[2]) / 2 < r.width_px / 2;
            top += (b[1] + b[3]) / 2 < r.height_px / 2;
            EXPECT_GE(b[0], 0);
            EXPECT_GE(b[1], 0);
            EXPECT_LE(b[2], r.width_px);
            EXPECT_LE(b[3], r.height_px);
        }
        EXPECT_NEAR(tallest, r.height, r.height / 6);
        if (r.chns == 4) {
            EXPECT_EQ(left, 2) << "two of the four people in the left half of the mosaic";
            EXPECT_EQ(top, 2) << "two in the top half";
        }
    }

    test_support::temp_dir_t tmp_{"pelmora_box_program"};
    fs::path root_;
    int ws_port_ = 0;
    int rtsp_port_ = 0;
    int rtp_port_ = 0;
    test_support::test_program_t program_;
};

TEST_F(BoxProgram, DefaultConfigurationPlaysLoopsPushesAndFindsThePerson) {
    // Two seconds of the scene: 90 pictures span a loop of the file.
    NodeClient page;
    ASSERT_NO_FATAL_FAILURE(start_with_page(page, 2));

    Output probe = run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v", "-show_entries",
                        "stream=codec_name,width,height", "-of", "csv=p=0", url()},
                       root_, 30);
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "h264,1920,1080\n") << probe.err;
    for (const char *transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        Output play = run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", url(),
                           "-frames:v", "90", "-f", "framemd5", "-"},
                          root_, 40);
        EXPECT_EQ(play.status, 0) << play.err;
        EXPECT_EQ(play.err, "") << "decoding errors";
        int frames = 0;
        for (size_t at = play.out.find("\n0,"); at != std::string::npos; at = play.out.find("\n0,", at + 1)) ++frames;
        EXPECT_EQ(frames, 90);
    }

    page.send(0, "{\"kind\":3,\"stream_chn\":0}");
    bool pushed = false;
    for (int i = 0; i < 200 && !pushed; ++i) pushed = bool(page.expect("binary", 0, 100));
    EXPECT_TRUE(pushed) << "no live video on the page";
    // The person marker of the scene is a fifth of the picture high, half as wide.
    auto bodies = next_results(page, "person_result", 10000, "body");
    ASSERT_EQ(bodies.size(), 1u) << console_tail();
    EXPECT_NEAR(bodies[0][3] - bodies[0][1], 216, 30);
    EXPECT_NEAR(bodies[0][2] - bodies[0][0], 108, 20);
    EXPECT_EQ(stop(), 0) << console_tail();
}

TEST_F(BoxProgram, TheOtherNetworksAndTheMosaicReportInThePicturesCoordinates) {
    NodeClient page;
    ASSERT_NO_FATAL_FAILURE(start_with_page(page, 2));
    for (const ResultCase &r : {ResultCase{1, 2, "yolov5_result", nullptr, 2, 216, 1920, 1080},
                                ResultCase{1, 4, "fcos_result", nullptr, 2, 216, 1920, 1080},
                                ResultCase{4, 3, "person_result", "body", 4, 108, 1920, 1080}}) {
        SCOPED_TRACE(r.key);
        restart(page, "{\"box_solution\":{\"box_chns\":" + std::to_string(r.chns) + ",\"venc_bitrate\":8192,"
                      "\"alog_id\":" + std::to_string(r.alog_id) + "}}");
        check_results(page, r);
    }
    EXPECT_EQ(stop(), 0) << console_tail();
}

TEST_F(BoxProgram, TheZqaMosaicReportsInItsOwnCoordinates) {
    std::ofstream(root_ / "board/sys/class/socinfo/chip_id") << "0xab36300";
    NodeClient page;
    ASSERT_NO_FATAL_FAILURE(start_with_page(page, 2));
    restart(page, "{\"box_solution\":{\"box_chns\":4,\"venc_bitrate\":8192,\"alog_id\":3}}");
    check_results(page, ResultCase{4, 3, "person_result", "body", 4, 216, 3840, 2160});
    EXPECT_EQ(stop(), 0) << console_tail();
}

TEST_F(BoxProgram, MissingStreamFileEndsTheFeederAndThePageIsStillServed) {
    NodeClient page;
    ASSERT_NO_FATAL_FAILURE(start_with_page(page, 0));
    page.send(0, "{\"kind\":6}");
    Json reply = page.expect("text", 0, 10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(json_text(reply.get(), "data"), "{\"kind\":6,\"sensor_list\": 1}");
    for (int i = 0; i < 200 && console().find("AV_open_stream_file failed, ret = -1") == std::string::npos; ++i)
        usleep(20 * 1000);
    EXPECT_NE(console().find("AV_open_stream_file failed, ret = -1"), std::string::npos) << console_tail();
    EXPECT_EQ(stop(), 0) << console_tail();
}

TEST_F(BoxProgram, TwentyRestartsWithAPlayerEachTimeLeaveNothingBehind) {
    NodeClient page;
    ASSERT_NO_FATAL_FAILURE(start_with_page(page, 2));
    const std::string tasks = "/proc/" + std::to_string(program_.pid()) + "/task";
    const std::string fds = "/proc/" + std::to_string(program_.pid()) + "/fd";
    // Measured at the same point of every round. Sessions and connections end
    // on the server's loop a little after their clients, so single counts
    // wander by a few; the smallest of eight rounds is steady, and what each
    // restart leaves behind puts that of rounds 13-20 above that of rounds
    // 3-10 by eight times the leak. The resident size keeps growing for about
    // ten rounds (allocator arenas) and then wanders by some 20 MB: the late
    // rounds' smallest must stay below the early rounds' largest with room
    // for that. Smaller leaks are the leak checker's (the sanitizer pass).
    struct Figures {
        int threads = 1 << 30, descriptors = 1 << 30;
        long memory_kb = 1L << 40;
    };
    Figures early, late;
    long early_memory_max_kb = 0;
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        restart(page, "{\"box_solution\":{\"box_chns\":1,\"venc_bitrate\":8192,\"alog_id\":3}}");
        {
            RtspTestClient player;
            ASSERT_TRUE(player.connect(rtsp_port_));
            std::string session = player.describeAndSetup(url());
            ASSERT_FALSE(session.empty());
            ASSERT_EQ(player.play(url(), session).status, 200);
            EXPECT_GE(player.readRtp(10000, 2).frames, 2) << "no frames after the restart";
            player.request("TEARDOWN", url(), "Session: " + session + "\r\n");
        }
        // The first rounds also make what lives for good (allocator arenas, pools).
        if (round >= 3 && round != 11 && round != 12) {
            Figures &f = round <= 10 ? early : late;
            f.threads = std::min(f.threads, count_entries(tasks));
            f.descriptors = std::min(f.descriptors, count_entries(fds));
            f.memory_kb = std::min(f.memory_kb, resident_kb(program_.pid()));
            if (round <= 10) early_memory_max_kb = std::max(early_memory_max_kb, resident_kb(program_.pid()));
        }
    }
    EXPECT_LE(late.threads, early.threads) << "threads left behind";
    EXPECT_LE(late.descriptors, early.descriptors + 1) << "descriptors left behind";
    EXPECT_LT(late.memory_kb, early_memory_max_kb + 48 * 1024) << "memory grows with each restart";
    EXPECT_EQ(stop(), 0) << console_tail();
}

}  // namespace
}  // namespace box_test
