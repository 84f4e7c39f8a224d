// The program itself: started in a run folder on free ports, driven by a real
// page, stopped by a signal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "node_client.h"
#include "raw_client.h"

using namespace pelmora_test;

namespace {

// A port nobody listens on right now (bound and released at once).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in the address, which asks the kernel to pick a free one; getsockname then
    // reads which one it chose.
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // Remains 0 when bind or getsockname fails, and SetUp turns that into a failed assertion.
    int port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &len) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown runs even when this assertion fails. It then finds pid_ at -1 and an empty
        // root_, so it kills nothing, and an error of remove_all goes to the error_code instead of
        // being thrown.
        ASSERT_TRUE(ws_package_installed()) << "the ws package is missing: run tools/install-deps.sh";
        char tmpl[] = "/tmp/pelmora_ws_main_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/bin");
        std::filesystem::create_directories(root_ + "/test_data");
        // Without options, copy takes the folder and the files directly in it but no subfolders;
        // the board below is copied as a whole tree. Working on copies lets a test rename the
        // model folder without touching the build.
        std::filesystem::copy(std::string(PELMORA_BINARY_DIR) + "/model_zoom", root_ + "/model_zoom");
        std::filesystem::copy(std::string(PELMORA_SOURCE_DIR) + "/tools/board/default", root_ + "/board",
                              std::filesystem::copy_options::recursive);
        ws_port_ = free_port();
        rtsp_port_ = free_port();
        ASSERT_GT(ws_port_, 0);
        ASSERT_GT(rtsp_port_, 0);
    }
    void TearDown() override {
        // Holds only for a child that has not been reaped, because exit_status sets pid_ back to
        // -1. Killing a reaped process id could hit an unrelated process that has been given the
        // same number.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void start(const std::string &board = "") {
        std::vector<std::string> env = {
            "PELMORA_WS_PORT=" + std::to_string(ws_port_),
            "PELMORA_RTSP_PORT=" + std::to_string(rtsp_port_),
            "PELMORA_LOG_FILE=" + root_ + "/camera.log",
            "ZQ_SIM_SYSROOT=" + root_ + "/board",
            "ZQ_SIM_BOARD=" + (board.empty() ? root_ + "/board/board.txt" : board),
        };
        // Inherited settings with the two prefixes are dropped, so a variable set in the
        // developer's shell can neither override nor add to the ones above.
        for (char **e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (entry.rfind("PELMORA_", 0) != 0 && entry.rfind("ZQ_SIM_", 0) != 0) env.push_back(entry);
        }
        // These pointers lead into the strings of env, so env must not grow or change between here
        // and the spawn, or they would dangle.
        std::vector<char *> envp;
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = std::string(PELMORA_BINARY_DIR) + "/main/src/pelmora_camera";
        ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " is not built";
        std::string out = root_ + "/console.txt";
        // The child carries out the actions in the order they are added. Standard error is
        // duplicated last because descriptor 1 must already be the console file. Truncating that
        // file gives each start an empty console, so console_tail never shows an earlier run.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, (root_ + "/bin").c_str());
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char *argv[] = {program.data(), nullptr};
        // posix_spawn returns the error number itself, so 0 is the only success.
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0) << program;
        posix_spawn_file_actions_destroy(&actions);
    }

    // Exit status after the signal, or -1 when it did not end in time.
    int stop(int signal_number) {
        kill(pid_, signal_number);
        return exit_status(10000);
    }

    // Exit status once the program ended, or -1 when it still runs after timeout_ms.
    int exit_status(int timeout_ms) {
        // Polls every 10 ms without blocking. The limit adds up the sleeps and not the time really
        // spent, so 10000 means about 1000 polls.
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped now and its id may be given out again; -1 keeps TearDown
                // from signalling it.
                pid_ = -1;
                // A program ended by a signal gives 128 plus its number, so an unhandled SIGTERM
                // yields 128 + 15 = 143. A result of 0 after stop() therefore means that the
                // program caught the signal and exited by itself.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10 * 1000);
        }
        return -1;
    }

    // The end of what the program printed, for a failure's message.
    std::string console_tail() const {
        std::ifstream in(root_ + "/console.txt", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Of 10000 bytes the first 1808 are dropped. The start-up test searches this same text, so
        // a message it expects has to lie within the last 8192 bytes.
        constexpr size_t kTail = 8192;
        return text.size() > kTail ? text.substr(text.size() - kTail) : text;
    }

    std::string root_;
    int ws_port_ = 0;
    int rtsp_port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(ProgramTest, ServesThePageAndStopsCleanlyOnEachStopSignal) {
    // Both rounds use the same folder and ports, so the second start also depends on the first
    // program having given its port back.
    for (int signal_number : {SIGTERM, SIGINT}) {
        start();
        NodeClient node;
        // The server comes up shortly after the start.
        bool connected = false;
        // Up to 100 attempts 50 ms apart, about five seconds. The probe is destroyed at the end of
        // each attempt, so it is gone before the page connects.
        for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
            RawClient probe(ws_port_);
            connected = probe.connected();
            if (!connected) usleep(50 * 1000);
        }
        ASSERT_TRUE(connected) << "no WebSocket server on port " << ws_port_;
        node.open(0, ws_port_);
        ASSERT_TRUE(node.expect("open", 0));
        node.send(0, "{\"kind\":6}");
        Json reply = node.expect("text", 0, 10000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(json_text(reply.get(), "data"), "{\"kind\":6,\"sensor_list\": 1}") << "the simulated board's F37";
        EXPECT_TRUE(std::filesystem::exists(root_ + "/test_data/zq_config.json")) << "defaults written at start-up";

        EXPECT_EQ(stop(signal_number), 0) << "signal " << signal_number << ", the program said:\n"
                                          << console_tail();
        EXPECT_TRUE(node.expect("close", 0)) << "the page was not disconnected";
        EXPECT_TRUE(std::filesystem::file_size(root_ + "/camera.log") > 0) << "PELMORA_LOG_FILE unused";
    }
}

// What the program cannot run without is reported, with what moves or
// names it, and the program ends with a failure instead of running on.
TEST_F(ProgramTest, StartUpFailuresAreNamedAndEndTheProgram) {
    // The last two differ in what the program meets: no_folder takes the folder away, while
    // empty_folder puts an empty one in its place, so the folder can be read but a model file in
    // it cannot.
    enum models_t { all_models, no_folder, empty_folder };
    struct StartCase {
        const char *what;
        int take_port;  // 1 the WebSocket port, 2 the RTSP port
        models_t models;
        bool no_board;
        std::vector<std::string> said;  // console texts, {} = the port and setting
    };
    const StartCase cases[] = {
        {"WebSocket port taken",      1, all_models,   false, {}                                                                                 },
 // The video box of the default configuration publishes its stream at start-up.
        {"RTSP port taken",           2, all_models,   false, {}                                                                                 },
        {"model folder missing",      0, no_folder,    false, {"model folder ../model_zoom/ cannot be read"}                                     },
        {"model file missing",
         0,                              empty_folder,
         false,                                               {"model file ../model_zoom/personMultitask.krm cannot be read", "runs algorithm 3"}},
        {"board description missing", 0, all_models,   true,  {"board description ", "ZQ_SIM_BOARD names it"}                                    },
    };
    const std::string clip = root_ + "/test_data/1080P_test.h264";
    // Makes one second of 1080p H.264, 30 frames without B-frames, before any case starts. It
    // needs ffmpeg with libx264 on the machine; the command's exit status has to be 0.
    ASSERT_EQ(system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=1920x1080:rate=30 -t 1 "
                      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 -bf 0 -g 30 -f h264 '" +
                      clip + "'")
                         .c_str()),
              0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int holder = -1;
        const int port = c.take_port == 1 ? ws_port_ : rtsp_port_;
        if (c.take_port != 0) {
            // Listens on all local addresses, so the port is taken whichever address the program
            // binds. Close-on-exec keeps the spawned program from inheriting this very socket.
            holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(static_cast<uint16_t>(port));
            ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
            ASSERT_EQ(listen(holder, 1), 0);
        }
        const std::string models = root_ + "/model_zoom", aside = root_ + "/models_aside";
        if (c.models != all_models) std::filesystem::rename(models, aside);
        if (c.models == empty_folder) std::filesystem::create_directory(models);
        start(c.no_board ? root_ + "/no_such_board.txt" : "");
        int status = exit_status(20000);
        if (holder >= 0) close(holder);
        // The folder is put back before the results are checked, since the following cases run in
        // the same root and expect the models in place.
        if (c.models == empty_folder) std::filesystem::remove(models);
        if (c.models != all_models) std::filesystem::rename(aside, models);
        std::string console = console_tail();
        // Two separate failures: -1 is a program that was still running after 20 seconds, 0 one
        // that gave up but reported success to its caller.
        EXPECT_NE(status, -1) << "still running:\n" << console;
        EXPECT_NE(status, 0) << console;
        std::vector<std::string> said = c.said;
        // The ports are known only at run time, so the table leaves these cases empty and the
        // expected texts are built here: the word "port" with the number, and the setting that
        // moves it.
        if (said.empty()) {
            said = {"port " + std::to_string(port), c.take_port == 1 ? "PELMORA_WS_PORT" : "PELMORA_RTSP_PORT"};
        }
        for (const std::string &text : said)
            EXPECT_NE(console.find(text), std::string::npos) << text << "\n" << console;
        EXPECT_EQ(console.find("pelmora_camera running"), std::string::npos) << console;
    }
}

}  // namespace
