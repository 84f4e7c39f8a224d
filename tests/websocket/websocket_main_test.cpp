// The program itself: started in a run folder on free ports, driven by a real
// page, stopped by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "node_client.h"
#include "raw_client.h"
#include "program_fixture.h"

using namespace pelmora_test;

namespace {

// Runs the built program as a process of its own and judges it from outside: by its ports, its
// replies to a page, its exit status, its console and its files. Both tests go through start(),
// which uses the folder and ports held by the base fixture. One then talks to the program as a
// page and ends it with stop(); the other spoils one start-up condition at a time and waits in
// exit_status() for the program to give up by itself.
class ProgramTest : public test_support::program_test_t {
protected:
    ProgramTest() : program_test_t("pelmora_ws_main") {}

    // A failed ASSERT leaves only this helper, not the test that called it, so a caller still has
    // to check that the program is up or has ended.
    void start(const std::string &board = "") {
        ASSERT_TRUE(program_.start_in(root_.string(), {"PELMORA_LOG_FILE=" + root_.string() + "/camera.log"}, board))
            << program_.program_path() << " is not built";
    }

    int stop(int signal_number) { return program_.stop(signal_number); }
    // Sends no signal; the caller below reads -1 as still running after the wait.
    int exit_status(int timeout_ms) { return program_.wait_exit(timeout_ms); }
    std::string console_tail() const { return program_.console_tail(); }

};

TEST_F(ProgramTest, ServesThePageAndStopsCleanlyOnEachStopSignal) {
    // Both rounds use the same folder and ports, so the second can start only after the first
    // process has given the ports up.
    for (int signal_number : {SIGTERM, SIGINT}) {
        start();
        NodeClient node;
        ASSERT_TRUE(program_.wait_ready()) << "no WebSocket or RTSP server on ports " << ws_port_ << ", "
                                           << rtsp_port_ << ":\n" << console_tail();
        node.open(0, ws_port_);
        ASSERT_TRUE(node.expect("open", 0));
        node.send(0, "{\"kind\":6}");
        Json reply = node.expect("text", 0, 10000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(json_text(reply.get(), "data"), "{\"kind\":6,\"sensor_list\": 1}") << "the simulated board's F37";
        EXPECT_TRUE(std::filesystem::exists(root_.string() + "/test_data/zq_config.json")) << "defaults written at start-up";

        // The page is still connected when the signal goes out, so the close event checked next
        // comes from the shutdown.
        EXPECT_EQ(stop(signal_number), 0) << "signal " << signal_number << ", the program said:\n"
                                          << console_tail();
        EXPECT_TRUE(node.expect("close", 0)) << "the page was not disconnected";
        // file_size throws when the file is missing, which also fails the test.
        EXPECT_TRUE(std::filesystem::file_size(root_.string() + "/camera.log") > 0) << "PELMORA_LOG_FILE unused";
    }
}

// What the program cannot run without is reported, with what moves or
// names it, and the program ends with a failure instead of running on.
TEST_F(ProgramTest, StartUpFailuresAreNamedAndEndTheProgram) {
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
    // Made once, before the loop, because the cases share one folder. The quotes in the command
    // keep a path with spaces one shell word.
    const std::string clip = root_.string() + "/test_data/1080P_test.h264";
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
            // Close-on-exec keeps the started program from inheriting the socket that blocks its
            // port.
            holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(static_cast<uint16_t>(port));
            // The port is kept for this test with SO_REUSEADDR; a listener needs it too.
            const int one = 1;
            setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
            // Listening is what makes the port taken: on Linux, two sockets with SO_REUSEADDR may
            // both bind a port while neither listens.
            ASSERT_EQ(listen(holder, 1), 0);
        }
        const std::string models = root_.string() + "/model_zoom", aside = root_.string() + "/models_aside";
        if (c.models != all_models) std::filesystem::rename(models, aside);
        // The real folder is already set aside, so the program finds a readable folder without the
        // model file, not a missing one.
        if (c.models == empty_folder) std::filesystem::create_directory(models);
        start(c.no_board ? root_.string() + "/no_such_board.txt" : "");
        int status = exit_status(20000);
        // The port and the folder are restored before the checks, so a failed check leaves nothing
        // behind for the next case.
        if (holder >= 0) close(holder);
        if (c.models == empty_folder) std::filesystem::remove(models);
        if (c.models != all_models) std::filesystem::rename(aside, models);
        std::string console = console_tail();
        EXPECT_NE(status, -1) << "still running:\n" << console;
        // Needed beside the check for -1: that one catches a program that hangs, this one a
        // program that ends as if all were well.
        EXPECT_NE(status, 0) << console;
        std::vector<std::string> said = c.said;
        if (said.empty()) {
            // Ports are known only at run time, so the table cannot hold them: with take_port 1
            // and ws_port_ 18080 the console must contain "port 18080" and "PELMORA_WS_PORT".
            said = {"port " + std::to_string(port), c.take_port == 1 ? "PELMORA_WS_PORT" : "PELMORA_RTSP_PORT"};
        }
        for (const std::string &text : said)
            EXPECT_NE(console.find(text), std::string::npos) << text << "\n" << console;
        // A program that announced itself running and failed afterwards would pass the checks
        // above; this one rejects it.
        EXPECT_EQ(console.find("pelmora_camera running"), std::string::npos) << console;
    }
}

}  // namespace
