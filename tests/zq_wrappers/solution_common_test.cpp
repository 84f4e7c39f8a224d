// What the camera solutions share: the init step list that undoes a failed
// init, and the ring names the writers and the web channel build alike.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "zq_solution_common.h"

namespace {

// Steps that note what they do; step `fail` fails with -7, step `skip` is
// not in use.
struct Trace {
    int fail = -1;
    int skip = -1;
    int next = 0;
    std::vector<std::string> calls;
};

template <int N>
int32_t make(void *ctx) {
    Trace *t = static_cast<Trace *>(ctx);
    t->calls.push_back("make" + std::to_string(N));
    if (N == t->skip) return ZQ_SOLUTION_SKIPPED;
    return N == t->fail ? -7 : 0;
}

template <int N>
int32_t undo(void *ctx, int32_t after_failure) {
    Trace *t = static_cast<Trace *>(ctx);
    t->calls.push_back((after_failure ? "undo" : "uninit") + std::to_string(N));
    return 0;
}

const zq_solution_step_t kSteps[] = {
    {make<0>, undo<0>, "zero failed, %d", "zero made", 0},
    {make<1>, undo<1>, "one failed, %d", nullptr, 1},  // clears a half-made step of its own
    {make<2>, undo<2>, nullptr, nullptr, 0},
    {make<3>, undo<3>, "three failed, %d", nullptr, 0},
};
constexpr int32_t kCount = 4;

TEST(SolutionSteps, AFailingStepUndoesTheMadeStepsLastFirst) {
    struct Case {
        int fail, skip;
        int32_t result;
        std::vector<std::string> calls;
        const char *said;  // a line the failure logs, or null
    } cases[] = {
        {-1, -1, 0, {"make0", "make1", "make2", "make3"}, nullptr},
        {0, -1, -7, {"make0"}, "[owner_init]"},
        {1, -1, -7, {"make0", "make1", "undo1", "undo0"}, "one failed, -7"},
        {2, -1, -7, {"make0", "make1", "make2", "undo1", "undo0"}, nullptr},
        {3, 1, -7, {"make0", "make1", "make2", "make3", "undo2", "undo1", "undo0"}, "three failed, -7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("failing step " + std::to_string(c.fail));
        Trace t;
        t.fail = c.fail;
        t.skip = c.skip;
        testing::internal::CaptureStdout();
        EXPECT_EQ(zq_solution_steps_make("owner_init", kSteps, kCount, &t), c.result);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t.calls, c.calls);
        if (c.said) {
            EXPECT_NE(printed.find(c.said), std::string::npos) << printed;
        }
        EXPECT_EQ(printed.find("zero made") != std::string::npos, c.fail != 0) << printed;
    }
}

TEST(SolutionSteps, AnUninitUndoesEveryStepLastFirstAndReportsTheLastFailure) {
    Trace t;
    EXPECT_EQ(zq_solution_steps_undo(kSteps, kCount, &t, 0), 0);
    EXPECT_EQ(t.calls, (std::vector<std::string>{"uninit3", "uninit2", "uninit1", "uninit0"}));
}

TEST(SolutionRings, NamesAndIdsByKindAndChannel) {
    struct Case {
        const char *prefix;
        int32_t type;
        uint32_t chn;
        size_t size;
        const char *name;  // null: does not fit
    } cases[] = {
        {"name", 96, 0, SHM_STREAM_NAME_LEN, "name_h264_chn0"},
        {"name", 265, 31, SHM_STREAM_NAME_LEN, "name_h264_chn31"},
        {"name", 26, 1, SHM_STREAM_NAME_LEN, "name_jpeg_chn1"},
        {"name", 1002, 5, SHM_STREAM_NAME_LEN, "name_other_chn5"},
        {"cam_id", 96, 2, SHM_STREAM_ID_LEN, "cam_id_h264_chn2"},
        {"rtsp_id", 96, 0, SHM_STREAM_ID_LEN, "rtsp_id_h264_chn0"},
        {"ws12_id", 26, 3, SHM_STREAM_ID_LEN, "ws12_id_jpeg_chn3"},
        {"name", 96, 0, 14, nullptr},  // one byte short of "name_h264_chn0"
        {"name", 96, 0, 0, nullptr},
        {nullptr, 96, 0, SHM_STREAM_NAME_LEN, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prefix ? c.prefix : "null") + " size " + std::to_string(c.size));
        char out[SHM_STREAM_ID_LEN + 1];
        memset(out, 'x', sizeof(out));
        const int32_t ret = zq_stream_ring_name(c.prefix, c.type, c.chn, out, c.size);
        EXPECT_EQ(ret, c.name ? 0 : -1);
        if (c.name) {
            EXPECT_STREQ(out, c.name);
        }
        EXPECT_EQ(out[c.size], 'x') << "nothing written past the buffer";
    }
}

}  // namespace
