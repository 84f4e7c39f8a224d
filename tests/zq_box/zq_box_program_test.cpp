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
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "../rtsp_server/rtsp_test_client.h"
#include "node_client.h"
#include "box_fixture.h"
#include "zq_sim.h"

namespace box_test {
namespace {

using pelmora_test::Json;
using pelmora_test::json_number;
using pelmora_test::json_quote;
using pelmora_test::json_text;
using pelmora_test::NodeClient;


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
class BoxProgram : public test_support::program_test_t {
protected:
    BoxProgram() : program_test_t("pelmora_box_program") {}

    // Starts the program (or a wrapper that runs it with the same settings) and waits for its ports.
    void start(const std::string &wrapper = "") {
        if (wrapper.empty()) {
            ASSERT_TRUE(program_.start_in(root_.string())) << program_.program_path() << " is not built";
        } else {
            ASSERT_TRUE(program_.start(wrapper, root_.string(),
                                       {"PELMORA_WS_PORT=" + std::to_string(ws_port_),
                                        "PELMORA_RTSP_PORT=" + std::to_string(rtsp_port_),
                                        "PELMORA_RTP_PORT_BASE=" + std::to_string(rtp_port_),
                                        "ZQ_SIM_SYSROOT=" + (root_ / "board").string(),
                                        "ZQ_SIM_BOARD=" + (root_ / "board/board.txt").string()}))
                << wrapper;
        }
        ASSERT_TRUE(program_.wait_ready()) << "the program did not open its ports:\n" << console_tail();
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
        // A loaded machine may drop a UDP datagram even on loopback, and the
        // decoder then conceals a macroblock: the stream's own soundness is
        // the TCP round's to show.
        if (std::string(transport) == "tcp") {
            EXPECT_EQ(play.err, "") << "decoding errors";
        }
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

// A second of the scene loops three times and more under an RTSP player: it
// receives every picture, in order (read from the frame counter the scene
// draws at the top right), and the console has one line per loop and no
// decoder error.
TEST_F(BoxProgram, ClipLoopsWithoutAHole) {
    constexpr int kClip = 30, kPictures = 110;
    constexpr int W = 1920, H = 1080;
    // The counter box of a 1920x1080 scene picture.
    constexpr int kBoxX = 1626, kBoxY = 27, kBoxW = 267, kBoxH = 81;
    std::vector<std::vector<uint8_t>> counters;  // index: frame id - 1
    std::vector<uint8_t> nv12(size_t(W) * H * 3 / 2);
    for (int id = 1; id <= kClip; ++id) {
        zq_sim_scene_draw(nv12.data(), nv12.data() + size_t(W) * H, W, W, H, uint32_t(id));
        std::vector<uint8_t> box;
        for (int r = 0; r < kBoxH; ++r)
            box.insert(box.end(), nv12.begin() + (kBoxY + r) * W + kBoxX, nv12.begin() + (kBoxY + r) * W + kBoxX + kBoxW);
        counters.push_back(box);
    }
    NodeClient page;
    copy_clip(root_ / "test_data" / "1080P_test.h264", false, kClip);
    ASSERT_NO_FATAL_FAILURE(start());

    const std::string crop = "format=gray,crop=" + std::to_string(kBoxW) + ":" + std::to_string(kBoxH) + ":" +
                             std::to_string(kBoxX) + ":" + std::to_string(kBoxY);
    // Every picture as it arrives: ffmpeg neither repeats nor drops any to keep a rate.
    Output play = run({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url(), "-frames:v",
                       std::to_string(kPictures), "-fps_mode", "passthrough", "-vf", crop, "-f", "rawvideo", "-"},
                      root_, 60);
    ASSERT_EQ(play.status, 0) << play.err;
    // Pictures that reach the player together (a loaded machine) share a
    // time stamp, which ffmpeg reports; anything else is a decoding error.
    std::string errors;
    for (size_t at = 0; at < play.err.size();) {
        size_t end = play.err.find('\n', at);
        if (end == std::string::npos) end = play.err.size();
        const std::string line = play.err.substr(at, end - at);
        if (line.find("non monotonically increasing dts") == std::string::npos) errors += line + "\n";
        at = end + 1;
    }
    EXPECT_EQ(errors, "") << "decoding errors";
    const size_t box_bytes = size_t(kBoxW) * kBoxH;
    ASSERT_EQ(play.out.size(), box_bytes * kPictures);
    std::vector<int> ids;
    for (int k = 0; k < kPictures; ++k) {
        const uint8_t *got = reinterpret_cast<const uint8_t *>(play.out.data()) + k * box_bytes;
        int best = 0;
        uint64_t best_sad = UINT64_MAX;
        for (int id = 1; id <= kClip; ++id) {
            uint64_t sad = 0;
            for (size_t i = 0; i < box_bytes; ++i) sad += uint64_t(std::abs(int(got[i]) - int(counters[id - 1][i])));
            if (sad < best_sad) best_sad = sad, best = id;
        }
        ids.push_back(best);
    }
    int loops = 0;
    for (size_t k = 1; k < ids.size(); ++k) {
        loops += ids[k] < ids[k - 1];
        EXPECT_EQ(ids[k], ids[k - 1] % kClip + 1) << "picture " << k << " after frame " << ids[k - 1];
    }
    EXPECT_GE(loops, 3);

    // The reader's lines reach the console file when the program's output is flushed, at its end.
    EXPECT_EQ(stop(), 0) << console_tail();
    const std::string text = console();
    EXPECT_EQ(text.find("KR_VDEC_GetFrame error"), std::string::npos) << console_tail();
    size_t ends = 0, opens = 0;
    for (size_t at = text.find("There is no more input data"); at != std::string::npos;
         at = text.find("There is no more input data", at + 1))
        ++ends;
    for (size_t at = text.find("probesize:"); at != std::string::npos; at = text.find("probesize:", at + 1)) ++opens;
    EXPECT_GE(ends, size_t(loops));
    EXPECT_EQ(opens, 1u) << "the file was opened again at a loop";
}

// The descriptors taken by idle players and pages: the program says its limit
// is low, goes on through clip loops and a restart (which may fail, with an
// answer), and serves a page and a player again once the clients left.
TEST_F(BoxProgram, IdleClientsHoldingEveryDescriptorEndNothing) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's vptr check probes the object's memory through a pipe: with no
    // descriptor free, the pipe fails and every object of a type the check
    // has not cached yet is reported as having an invalid vptr, which ends
    // the program (no recovery). The sanitizer, not the camera, fails here.
    GTEST_SKIP() << "the vptr check of UBSan needs two free descriptors";
#endif
    constexpr int kSoft = 128, kHard = 256;
    copy_clip(root_ / "test_data" / "1080P_test.h264", false, 30);
    // prlimit replaces itself by the program, which keeps its pid. The
    // connection caps keep head room below the limit; lifted here, so that
    // idle clients really take every descriptor.
    const fs::path wrapper = root_ / "limited.sh";
    std::ofstream(wrapper) << "#!/bin/sh\nexport PELMORA_RTSP_MAX_CLIENTS=4096 PELMORA_WS_MAX_PAGES=4096\n"
                           << "exec prlimit --nofile=" << kSoft << ":" << kHard << " " << PELMORA_BINARY_DIR
                           << "/main/src/pelmora_camera\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(start(wrapper.string()));
    const std::string limits = read_file("/proc/" + std::to_string(program_.pid()) + "/limits");
    EXPECT_NE(limits.find("Max open files            256                  256"), std::string::npos) << limits;
    EXPECT_NE(console().find("descriptor limit 256 is low"), std::string::npos) << console_tail();

    auto pages = std::make_unique<NodeClient>();
    pages->open(0, ws_port_);
    ASSERT_TRUE(pages->expect("open", 0));
    // RTSP connections (each answered once), then pages, then RTSP again, each until refused.
    std::vector<std::unique_ptr<RtspTestClient>> players;
    auto hold_players = [&](size_t most) {
        for (size_t n = 0; n < most; ++n) {
            auto player = std::make_unique<RtspTestClient>();
            if (!player->connect(rtsp_port_) || player->request("OPTIONS", url(), "", 1000).status != 200) return;
            players.push_back(std::move(player));
        }
    };
    hold_players(80);
    int held_pages = 0;
    for (int id = 1; id <= kHard; ++id) {
        pages->open(id, ws_port_, "/", true);
        if (!pages->expect("open", id, 1500)) break;
        ++held_pages;
    }
    hold_players(kHard);
    const std::string fds = "/proc/" + std::to_string(program_.pid()) + "/fd";
    EXPECT_GE(count_entries(fds), kHard - 16) << players.size() << " players and " << held_pages << " pages";
    EXPECT_GT(held_pages, 0);

    // Three seconds of a one-second clip: loops while every descriptor is
    // taken (counted at the end: the reader's lines reach the console file
    // when the program's output is flushed).
    for (int i = 0; i < 150; ++i) usleep(20 * 1000);
    ASSERT_EQ(kill(program_.pid(), 0), 0) << console_tail();

    // A restart with every descriptor taken: answered, whatever the outcome.
    const std::string config = "{\"box_solution\":{\"box_chns\":1,\"venc_bitrate\":8192,\"alog_id\":0}}";
    pages->send(0, "{\"kind\":1,\"param\":" + json_quote(config) + "}");
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a sanitizer build is slow
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        Json event = pages->expect("text", 0, 1000);
        // The network's results come in between.
        answered = event && json_text(event.get(), "data").find("\"kind\":1") != std::string::npos;
    }
    EXPECT_TRUE(answered) << "no answer to the start message:\n" << console_tail();
    for (int i = 0; i < 100; ++i) usleep(20 * 1000);  // whatever the restart left running goes on a while
    ASSERT_EQ(kill(program_.pid(), 0), 0) << "the program ended:\n" << console_tail();

    players.clear();
    pages.reset();
    // Served again: a new page restarts the camera and a player gets pictures.
    NodeClient page;
    bool opened = false;
    for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
        page.open(attempt, ws_port_, "/", true);
        opened = bool(page.expect("open", attempt, 2000));
        if (opened) {
            restart(page, config);
            break;
        }
    }
    ASSERT_TRUE(opened) << "no page after the clients left:\n" << console_tail();
    RtspTestClient player;
    ASSERT_TRUE(player.startPlaying(rtsp_port_, url())) << console_tail();
    EXPECT_GE(player.readRtp(10000, 10).frames, 10) << console_tail();
    EXPECT_EQ(stop(), 0) << console_tail();
    const std::string text = console();
    size_t loops = 0;
    for (size_t at = text.find("There is no more input data"); at != std::string::npos;
         at = text.find("There is no more input data", at + 1))
        ++loops;
    EXPECT_GE(loops, 2u) << "the clip did not loop";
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
    // One more: GLib keeps an idle pool thread up to 15 s, and under load one
    // made in a busy round can outlive the late rounds' count. A thread left
    // by every restart still shows as eight.
    EXPECT_LE(late.threads, early.threads + 1) << "threads left behind";
    EXPECT_LE(late.descriptors, early.descriptors + 1) << "descriptors left behind";
    EXPECT_LT(late.memory_kb, early_memory_max_kb + 48 * 1024) << "memory grows with each restart";
    EXPECT_EQ(stop(), 0) << console_tail();
}

}  // namespace
}  // namespace box_test
