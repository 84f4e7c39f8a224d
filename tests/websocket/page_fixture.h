// The page protocol over the real server, the real command bus and the real
// camera handle. The camera runs a small test solution (the hardware
// solutions have tests of their own); RTSP publication is recorded at the bus.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "camera_handle.h"
#include "rtsp_server_handle.h"
#include "sdk_cmd.h"
#include "test_run_folder.h"
#include "ws_fixture.h"
#include "zq_cfg.h"

namespace pelmora_test {

// What the test solution was asked to do, and what it answers.
struct TestSolution {
    static constexpr uint32_t kId = 9;
    static inline std::mutex lock;
    static inline std::vector<uint32_t> param_sets;  // parameter ids, in order
    static inline std::vector<uint32_t> set_values;  // their first u32
    static inline int starts = 0;
    static inline int inits = 0;
    static inline uint32_t channels = 0x5;  // encoder channels 0 and 2
    static inline uint32_t stream_buf_size = 1u << 20;
    static inline float frame_rate = 30.0f;

    static int32_t init() {
        std::lock_guard<std::mutex> g(lock);
        ++inits;
        return 0;
    }
    // Run by start, as a solution's start makes its rings (nullptr: nothing).
    static inline void (*start_hook)() = nullptr;

    static int32_t start() {
        void (*hook)() = nullptr;
        {
            std::lock_guard<std::mutex> g(lock);
            ++starts;
            hook = start_hook;
        }
        if (hook != nullptr) hook();
        return 0;
    }
    static int32_t ok() { return 0; }
    static int32_t param_set(camera_param_id id, const void *buffer, uint32_t length) {
        std::lock_guard<std::mutex> g(lock);
        param_sets.push_back(id);
        uint32_t value = 0;
        if (buffer != nullptr && length >= 4) memcpy(&value, buffer, 4);
        set_values.push_back(value);
        return 0;
    }
    static int32_t param_get(camera_param_id id, void *buffer, uint32_t *length) {
        // A test may change the answers while pages run.
        std::lock_guard<std::mutex> g(lock);
        switch (id) {
        case CAMERA_PARAM_CHIP_TYPE:
            snprintf(static_cast<char *>(buffer), *length, "ZQB");
            return 0;
        case CAMERA_PARAM_VENC_CHNS_STATUS:
            memcpy(buffer, &channels, 4);
            return 0;
        case CAMERA_PARAM_VENC_CHN_INFO: {
            uint32_t *words = static_cast<uint32_t *>(buffer);
            uint32_t chn = words[1];
            if ((channels & (1u << chn)) == 0) return -1;
            words[0] = 1;
            words[2] = 96;
            memcpy(&words[5], &frame_rate, 4);
            words[7] = stream_buf_size;
            return 0;
        }
        default:
            return -1;
        }
    }
    static std::vector<uint32_t> sets() {
        std::lock_guard<std::mutex> g(lock);
        return param_sets;
    }
    static std::vector<uint32_t> values() {
        std::lock_guard<std::mutex> g(lock);
        return set_values;
    }
    static int init_count() {
        std::lock_guard<std::mutex> g(lock);
        return inits;
    }
    static int start_count() {
        std::lock_guard<std::mutex> g(lock);
        return starts;
    }
    static void install() {
        {
            std::lock_guard<std::mutex> g(lock);
            param_sets.clear();
            set_values.clear();
            starts = 0;
            inits = 0;
            start_hook = nullptr;
        }
        static const solution_impl_t impl = {ok, init, ok, start, ok, param_set, param_get};
        camera_handle_test_solution_set(kId, &impl);
    }
};

// Stands in for the RTSP module at the bus: records what the page handler publishes.
struct RtspRecorder {
    static inline std::mutex lock;
    static inline std::vector<std::string> calls;  // "del" or the stream record's fields
    static int32_t handler(uint32_t id, void *payload) {
        std::lock_guard<std::mutex> g(lock);
        if (id == SDK_CMD_RTSP_SERVER_DEL_ALL_SMS) {
            calls.push_back("del");
        } else if (id == SDK_CMD_RTSP_SERVER_ADD_SMS) {
            const auto *p = static_cast<const rtspserver_param_t *>(payload);
            calls.push_back(std::string(p->stream_name) + " " + p->shm_id + " " + p->shm_name + " fps=" +
                            std::to_string(p->frame_rate) + " buf=" + std::to_string(p->stream_buf_size) +
                            " video=" + std::to_string(p->video_enable) + "/" + std::to_string(p->video_type) +
                            " audio=" + std::to_string(p->audio_enable) + " port=" + std::to_string(p->port));
        }
        return 0;
    }
    static void reset() {
        std::lock_guard<std::mutex> g(lock);
        calls.clear();
    }
    static std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
};

class PageProtocolTest : public WebsocketServerTest {
protected:
    void SetUp() override {
        // The program's relative paths: the working directory is run/bin.
        test_support::run_folder_layout_t layout;
        layout.models = false;
        ASSERT_TRUE(run_.make(layout)) << run_.why();
        root_ = run_.root().string();
        ASSERT_TRUE(cwd_.enter(run_.bin()));
        // The simulated board, copied: probing writes its sensor clock files.
        run_.export_board();

        // As the program does at start-up: the file is read before the
        // page's first configuration is merged into it.
        zq_cfg_load();
        g_zq_cfg_is_load = 1;
        camera_cmd_register();
        RtspRecorder::reset();
        for (uint32_t id = SDK_CMD_RTSP_SERVER_INIT; id <= SDK_CMD_RTSP_SERVER_DEL_ALL_SMS; ++id) {
            sdk_cmd_register(id, RtspRecorder::handler, 1);
        }
        TestSolution::install();
        before_server();
        // Everything the page threads read is set up before the first of them exists.
        WebsocketServerTest::SetUp();
    }

    virtual void before_server() {}

    void TearDown() override {
        WebsocketServerTest::TearDown();
        sdk_cmd_impl(SDK_CMD_CAMERA_STOP, nullptr);
        sdk_cmd_impl(SDK_CMD_CAMERA_UNINIT, nullptr);
        camera_handle_test_solution_set(0, nullptr);
        EXPECT_TRUE(cwd_.leave());
    }

    static std::string test_config() {
        return "{\"solution_id\":" + std::to_string(TestSolution::kId) + "}";
    }
    static std::string start_message(const std::string &config) {
        return "{\"kind\":1,\"param\":" + json_quote(config) + "}";
    }

    // Starts the camera with the test solution through the page's kind 1.
    void start_camera(NodeClient &node, int id) {
        node.send(id, start_message(test_config()));
        Json reply = node.expect("text", id, 10000);
        ASSERT_TRUE(reply) << "no answer to kind 1";
        ASSERT_EQ(json_text(reply.get(), "data"), "{\"kind\":1,\"Status\":\"200\"}");
    }

    // The next text of a page, or "" after the wait.
    static std::string next_text(NodeClient &node, int id, int timeout_ms = 5000) {
        Json got = node.expect("text", id, timeout_ms);
        return got ? json_text(got.get(), "data") : "";
    }

    std::string root_;
    test_support::run_folder_t run_{"pelmora_ws"};
    test_support::cwd_switch_t cwd_;
};

}  // namespace pelmora_test
