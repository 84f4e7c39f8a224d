// Shared fixture of the IPC camera tests: each case runs in its own run folder
// (bin/ as working directory, the model files, a copy of a simulated board)
// on a freshly reset simulator, with the page's commands caught at the bus.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_run_folder.h"
#include "sdk_cmd.h"
#include "shm_stream.h"
#include "zq_cfg.h"
#include "zq_ipc.h"
#include "zq_sim.h"

namespace ipc_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Texts the solution and the engine send towards the page.
struct PageCapture {
    // Guards both vectors: the handler fills them on whatever thread sends a command, while the
    // test thread waits on cv.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> files;     // command 171
    std::vector<std::string> messages;  // command 172

    // Static because it is registered as a plain function without a context argument; it finds the
    // one capture through page().
    static int32_t handler(uint32_t id, void *payload);
    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        files.clear();
        messages.clear();
    }
    // Counts what arrived since the last clear(), so clear before the action whose file is
    // awaited. Returns at once when n files are already there, and false when the limit passes.
    bool wait_files(size_t n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return files.size() >= n; });
    }
    // First message containing `key` that arrives within the limit; empty when none.
    std::string wait_message(const std::string &key, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> g(m);
        std::string found;
        // The predicate runs before the first wait and again after a wake-up, scanning from the
        // oldest text, so a message that came earlier also matches.
        cv.wait_for(g, limit, [&] {
            for (const std::string &text : messages) {
                if (text.find(key) != std::string::npos) {
                    found = text;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
};

inline PageCapture &page()
{
    // One capture for the whole process. Its contents outlive a test case, which is why SetUp
    // clears it.
    static PageCapture p;
    return p;
}

inline int32_t PageCapture::handler(uint32_t id, void *payload)
{
    PageCapture &p = page();
    std::lock_guard<std::mutex> g(p.m);
    // A null payload is kept as an empty string, so a waiting test still sees that the command
    // came.
    const char *text = payload ? static_cast<const char *>(payload) : "";
    if (id == SDK_CMD_WEBSOCKET_UPLOAD_FILE) {
        p.files.emplace_back(text);
    } else if (p.messages.size() < 1000) {
        // Network results keep coming while a case runs, so the list stops growing at 1000 texts;
        // later ones are dropped until clear().
        p.messages.emplace_back(text);
    }
    p.cv.notify_all();
    return 0;
}

// One frame read from a ring.
struct RingFrame {
    shm_frame_info_t info;
    std::vector<uint8_t> data;
};

// A reader of an encoder channel's ring, attached the way the RTSP source does.
class RingReader {
public:
    // The channel must exist, so build the reader after init; otherwise handle_ stays null and
    // attached() is false. For channel 0 the ring is name_h264_chn0 and the reader
    // test_id_h264_chn0, an id that differs from the RTSP source's.
    RingReader(uint32_t chn, const char *id = "test_id")
    {
        kr_venc_chn_attr_t attr = {};
        if (KR_VENC_GetChnAttr(chn, &attr) != 0) {
            return;
        }
        char name[32];
        char reader_id[32];
        snprintf(name, sizeof(name), "name_h264_chn%u", chn);
        snprintf(reader_id, sizeof(reader_id), "%s_h264_chn%u", id, chn);
        handle_ = shm_stream_create(reader_id, name, 10, (uint32_t)zq_venc_get_framerate(&attr),
                                    attr.u32BitStreamBufSize, SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
    }
    ~RingReader()
    {
        if (handle_) {
            shm_stream_destory(handle_);
        }
    }
    RingReader(const RingReader &) = delete;
    RingReader &operator=(const RingReader &) = delete;

    bool attached() const { return handle_ != nullptr; }

    // Up to n frames, starting at a key frame, within the time limit.
    std::vector<RingFrame> read_from_key(size_t n, std::chrono::milliseconds limit = 20s)
    {
        std::vector<RingFrame> out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (handle_ && out.size() < n && std::chrono::steady_clock::now() < end) {
            // Waiting in slices of 100 ms lets the loop look at its deadline even when no frame
            // comes. The result can therefore hold fewer than n frames, and callers check its
            // size.
            if (shm_stream_wait(handle_, 100) != 0) {
                continue;
            }
            RingFrame f;
            uint8_t *data = nullptr;
            uint32_t length = 0;
            if (shm_stream_get(handle_, &f.info, &data, &length) != 0) {
                continue;
            }
            f.data.assign(data, data + length);
            // The check comes after the copy, so a frame that was overwritten while it was being
            // copied is dropped too. The key-frame condition applies to the first frame kept;
            // later ones are taken whatever their flag.
            if (shm_stream_intact(handle_) != 1 || (out.empty() && f.info.stream_flag != 1)) {
                continue;
            }
            out.push_back(std::move(f));
        }
        return out;
    }

private:
    shm_stream_t *handle_ = nullptr;
};

// What ffprobe finds in a file: "codec,width,height,frames", empty on failure.
inline std::string probe_file(const fs::path &file)
{
    std::string cmd = "timeout 30 ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                      file.string() + "' 2>/dev/null";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        return "";
    }
    char line[256] = {};
    std::string out = fgets(line, sizeof(line), pipe) ? line : "";
    pclose(pipe);
    // Without the trailing newline or comma the result compares equal to a text such as
    // "h264,1920,1080,30".
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) {
        out.pop_back();
    }
    return out;
}

inline void write_frames(const fs::path &file, const std::vector<RingFrame> &frames)
{
    FILE *f = fopen(file.c_str(), "wb");
    // A failure here leaves this helper but not the calling test, which goes on to its own checks.
    ASSERT_NE(f, nullptr) << file;
    for (const RingFrame &frame : frames) {
        fwrite(frame.data.data(), 1, frame.data.size(), f);
    }
    fclose(f);
}

struct PipelineCfg {
    const char *sensor;
    int32_t bitrate;
    int32_t alog_id;
};

class IpcTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs. The default set up last
    // is one F37 pipeline without a network; cases call configure() again before init to change
    // it.
    void SetUp() override
    {
        ASSERT_TRUE(run_.make()) << run_.why();
        root_ = run_.root();
        run_.export_board();
        ASSERT_TRUE(cwd_.enter(run_.bin()));
        zq_sim_reset();
        page().clear();
        sdk_cmd_register(SDK_CMD_WEBSOCKET_UPLOAD_FILE, PageCapture::handler, 1);
        sdk_cmd_register(SDK_CMD_WEBSOCKET_SEND_MESSAGE, PageCapture::handler, 1);
        configure({{"F37", 4096, 0}});
    }

    void TearDown() override
    {
        // Reached with the flag set when a case ended early or left the teardown to the fixture.
        // Results are ignored, since the case has already been judged.
        if (initialised_) {
            quiet([] {
                zq_ipc_stop();
                zq_ipc_uninit();
            });
        }
        sdk_cmd_unregister(SDK_CMD_WEBSOCKET_UPLOAD_FILE);
        sdk_cmd_unregister(SDK_CMD_WEBSOCKET_SEND_MESSAGE);
        zq_sim_reset();
        test_support::run_folder_t::unexport_board();
        EXPECT_TRUE(cwd_.leave());
    }

    // A copy of tools/board/<name> becomes the simulated board.
    void use_board(const char *name)
    {
        ASSERT_TRUE(run_.use_board(name)) << run_.why();
        run_.export_board();
    }

    static void configure(const std::vector<PipelineCfg> &pipelines, int32_t disp_dev = 0)
    {
        memset(&g_zq_config, 0, sizeof(g_zq_config));
        g_zq_config.solution_id = 0;
        g_zq_config.disp_dev = disp_dev;
        // The count is stored as given while at most two pipelines are filled in, so the count can
        // exceed the entries written.
        g_zq_config.ipc_solution.pipeline_num = (int32_t)pipelines.size();
        for (size_t i = 0; i < pipelines.size() && i < 2; i++) {
            pipeline_cfg_t &p = g_zq_config.ipc_solution.pipelines[i];
            snprintf(p.sensor_name, sizeof(p.sensor_name), "%s", pipelines[i].sensor);
            p.venc_bitrate = pipelines[i].bitrate;
            p.alog_id = pipelines[i].alog_id;
        }
    }

    // Runs f with standard output captured; returns what it printed.
    template <typename F>
    static std::string quiet(F f)
    {
        // googletest allows one capture at a time, so f must not call quiet() or a helper that
        // uses it, such as init().
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    // init_param and init as the camera handle runs them.
    ::testing::AssertionResult init()
    {
        int32_t param = 0, ret = 0;
        quiet([&] {
            param = zq_ipc_init_param();
            ret = param == 0 ? zq_ipc_init() : -1;
        });
        if (param != 0 || ret != 0) {
            return ::testing::AssertionFailure() << "init_param " << param << ", init " << ret;
        }
        // Set after both steps succeeded: a failed init has to undo itself, and TearDown must not
        // undo it a second time.
        initialised_ = true;
        return ::testing::AssertionSuccess();
    }

    // init_param (which must succeed) and init, for an init that is to fail; init's result.
    int32_t failing_init()
    {
        int32_t param = 0, ret = 0;
        quiet([&] {
            param = zq_ipc_init_param();
            ret = zq_ipc_init();
        });
        EXPECT_EQ(param, 0);
        return ret;
    }

    ::testing::AssertionResult init_and_start()
    {
        ::testing::AssertionResult r = init();
        if (!r) {
            return r;
        }
        int32_t ret = 0;
        quiet([&] { ret = zq_ipc_start(); });
        if (ret != 0) {
            return ::testing::AssertionFailure() << "start " << ret;
        }
        return ::testing::AssertionSuccess();
    }

    void uninit()
    {
        int32_t ret = -1;
        quiet([&] { ret = zq_ipc_uninit(); });
        EXPECT_EQ(ret, 0);
        // Cleared even when the call failed, so TearDown does not repeat it.
        initialised_ = false;
    }

    void stop_and_uninit()
    {
        int32_t stop = 0, uninit = 0;
        quiet([&] {
            stop = zq_ipc_stop();
            uninit = zq_ipc_uninit();
        });
        EXPECT_EQ(stop, 0);
        EXPECT_EQ(uninit, 0);
        initialised_ = false;
    }

    // Declared before cwd_, so it is destroyed after it.
    test_support::run_folder_t run_{"zq_ipc_test"};
    test_support::cwd_switch_t cwd_;
    fs::path root_;
    bool initialised_ = false;
};

}  // namespace ipc_test
