// Shared fixture of the video box tests: a freshly reset simulator, a run
// folder (bin/ as working directory, test_data/ with a stream file drawn by
// tools/scene_clip, model_zoom/, a board of either chip variant), the
// configuration set in memory, and readers of the call journal and the ring.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim_journal.h"
#include "test_run_folder.h"
#include "test_tmpdir.h"
#include "zq_box.h"
#include "zq_sim.h"

namespace box_test {

namespace fs = std::filesystem;

enum class Chip { ZQA, ZQB };

using Call = test_support::sim_call_t;

std::vector<Call> journal();
// Names of the journaled calls from index `from` on that are in `names`, in order.
std::vector<std::string> journal_names_in(const std::vector<std::string> &names, int32_t from = 0);

// A stream file of the simulated scene, made once per process and copied.
// still: every picture is the first one.
void copy_clip(const fs::path &to, bool still, int frames);

// One decoded picture in planar 4:2:0 (luma, then the two chroma planes).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y;
};

// The first picture of an H.264 file, decoded.
Picture decode_file_picture(const fs::path &file);
// Luma scaled as the simulated VPS scales (fast bilinear).
Picture scale_luma(const Picture &in, int width, int height);
// Mean absolute difference of the luma of a w x h region of a at (ax, ay)
// and of b at (bx, by).
double luma_mad(const Picture &a, int ax, int ay, const Picture &b, int bx, int by, int w, int h);

// Decodes what encoder channel 0 writes into its ring while the box runs:
// the latest picture once `pictures` were decoded, within timeout_ms.
Picture decode_ring_picture(int pictures, int timeout_ms);

class BoxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Configuration of the video box in memory, and the board's chip.
    void configure(int32_t chns, int32_t alog_id, Chip chip = Chip::ZQB);
    void remove_clip();
    void install_clip(bool still = false, int frames = 60);

    // Runs f with standard output captured; returns what it printed.
    template <typename F>
    static std::string printed_by(F f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    // init_param + init + start, each expected to succeed.
    void bring_up();
    // stop + uninit when the case left the box running.
    void tear_down_box();

    test_support::run_folder_t run_{"pelmora_box"};
    test_support::cwd_switch_t cwd_;
    fs::path root_;
    bool initialised_ = false;
    bool started_ = false;
};

}  // namespace box_test
