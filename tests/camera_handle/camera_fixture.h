// A scripted solution registered as an extra row of the camera handle, and a
// fixture that runs each case in its own folder tree and simulated board.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/test_tmpdir.h"
#include "camera_handle.h"
#include "zq_cfg.h"

namespace camera_test {

namespace fs = std::filesystem;

// Must differ from the numbers the cases use for real solutions (0, 1 and 2) and from 3, which
// they use as a number without a row.
constexpr uint32_t kTestSolution = 7;

// What the scripted solution did and what it answers.
struct Script {
    int32_t init_param_result = 0;
    int32_t init_result = 0;
    int32_t uninit_result = 0;
    int32_t start_result = 0;
    int32_t stop_result = 0;
    int32_t set_result = 0;
    int32_t get_result = 0;
    int32_t get_length_out = -1; // >= 0: what param_get leaves in *length
    // Names of the entry points in the order they ran. init_quietly() empties the list, so a case
    // then sees just the calls made after init.
    std::vector<std::string> calls;
    camera_param_id set_id = 0;
    uint32_t set_length = 0;
    bool set_buffer_null = false;
    std::vector<uint8_t> set_bytes;
    camera_param_id get_id = 0;
    uint32_t get_capacity = 0;
    std::vector<uint8_t> get_bytes_in; // the buffer as param_get found it
};

// The table's functions take no context argument, so the fakes and the cases meet in this one
// object. It outlives a case, which is why SetUp() assigns a fresh Script.
inline Script &script()
{
    static Script s;
    return s;
}

// Byte i of what param_get writes for a parameter.
inline uint8_t get_pattern(camera_param_id id, uint32_t i) { return (uint8_t)(id * 7 + i); }

inline int32_t fake_init_param() { script().calls.push_back("init_param"); return script().init_param_result; }
inline int32_t fake_init() { script().calls.push_back("init"); return script().init_result; }
inline int32_t fake_uninit() { script().calls.push_back("uninit"); return script().uninit_result; }
inline int32_t fake_start() { script().calls.push_back("start"); return script().start_result; }
inline int32_t fake_stop() { script().calls.push_back("stop"); return script().stop_result; }

inline int32_t fake_param_set(camera_param_id id, const void *buffer, uint32_t length)
{
    Script &s = script();
    s.calls.push_back("param_set");
    s.set_id = id;
    s.set_length = length;
    s.set_buffer_null = buffer == nullptr;
    // A null buffer gives an empty range whatever the length, so nothing is read through it;
    // set_length still keeps the length that was passed.
    s.set_bytes.assign((const uint8_t *)buffer, (const uint8_t *)buffer + (buffer ? length : 0));
    return s.set_result;
}

inline int32_t fake_param_get(camera_param_id id, void *buffer, uint32_t *length)
{
    Script &s = script();
    s.calls.push_back("param_get");
    s.get_id = id;
    s.get_capacity = *length;
    // Copied before the loop below overwrites it, and for the full capacity, so *length must not
    // exceed the real buffer.
    s.get_bytes_in.assign((uint8_t *)buffer, (uint8_t *)buffer + *length);
    for (uint32_t i = 0; i < *length; i++) {
        ((uint8_t *)buffer)[i] = get_pattern(id, i);
    }
    // Applied after the whole capacity is filled: with capacity 4 and get_length_out 2, four bytes
    // are written and 2 is reported, even when get_result is an error.
    if (s.get_length_out >= 0) {
        *length = (uint32_t)s.get_length_out;
    }
    return s.get_result;
}

inline const solution_impl_t kFakeImpl = {fake_init_param, fake_init, fake_uninit, fake_start,
                                          fake_stop,       fake_param_set, fake_param_get};

class CameraFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        root_ = tmp_.path();
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "test_data");
        fs::create_directories(board());
        std::ofstream(board() / "board.txt") << "";
        setenv("ZQ_SIM_SYSROOT", board().c_str(), 1);
        setenv("ZQ_SIM_BOARD", (board() / "board.txt").c_str(), 1);
        ASSERT_TRUE(cwd_.enter(root_ / "bin"));
        // The configuration is read once per process, so the record and its loaded flag are reset
        // together. With the flag left at 1, init would work from the zeroed record and not read
        // this case's file.
        memset(&g_zq_config, 0, sizeof(g_zq_config));
        g_zq_cfg_is_load = 0;
        script() = Script{};
        camera_handle_test_solution_set(kTestSolution, &kFakeImpl);
        write_config("{\"solution_id\":" + std::to_string(kTestSolution) + "}");
    }

    void TearDown() override
    {
        // A case may leave a handle whose uninit slot is empty or scripted to fail. The handle's
        // own copy of the table is patched so that the release succeeds.
        if (g_camera_handle) {
            // Whatever the case left, the next one starts without a handle.
            g_camera_handle->impl->uninit = fake_uninit;
            script().uninit_result = 0;
            testing::internal::CaptureStdout();
            camera_handle_uninit();
            testing::internal::GetCapturedStdout();
        }
        camera_handle_test_solution_set(0, nullptr);
        unsetenv("ZQ_SIM_SYSROOT");
        unsetenv("ZQ_SIM_BOARD");
        EXPECT_TRUE(cwd_.leave());
    }

    fs::path board() const { return root_ / "board"; }

    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // later call reads it.
    void write_config(const std::string &text) { std::ofstream(root_ / "test_data" / "zq_config.json") << text; }

    // Runs f with standard output captured; returns what it printed.
    template <typename F>
    static std::string printed_by(F f)
    {
        // GoogleTest allows one stdout capture at a time, so f must not call printed_by() or
        // init_quietly() itself.
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    // Init against the scripted solution, quietly.
    static int32_t init_quietly()
    {
        int32_t ret = 0;
        printed_by([&] { ret = camera_handle_init(); });
        script().calls.clear();
        return ret;
    }

    test_support::temp_dir_t tmp_{"camera_handle_test"};
    test_support::cwd_switch_t cwd_;
    fs::path root_;
};

} // namespace camera_test
