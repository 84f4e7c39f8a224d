// Timestamp region against the simulated RGN block: the record, creation and
// removal with their failures, and the redraw thread.
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "mthread.h"
#include "wrappers_fixture.h"
#include "zq_rgn.h"
#include "zq_vps.h"

using namespace wrappers_test;

namespace {

// SetUp makes VPS group 1 with a channel before any region exists, because the record filled by
// zq_rgn_timestamp_param_init names that group as the place to attach. The drawing thread works on
// info_ through a pointer, so it has to be stopped before the fixture goes away.
class RgnTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        zq_vps_info_t vps = {};
        vps_grp_param_init(&vps, 1920, 1080);
        vps.m_vps_grp_id = 1;
        vps.m_chn_num = 1;
        vps_chn_param_init(&vps.m_chn_info[0], 2, 1920, 1080, 30);
        ASSERT_EQ(zq_vps_init_wrap(&vps), 0);
        zq_rgn_timestamp_param_init(&info_, 1, 2);
    }
    // Waits up to timeout for the journal to hold at least n calls of name.
    bool wait_calls(const char *name, int32_t n, std::chrono::milliseconds timeout) {
        // The steady clock keeps the deadline independent of the simulated clock, which one test
        // moves back by an hour.
        auto until = std::chrono::steady_clock::now() + timeout;
        // The journal count is a running total, so a caller waiting for new calls passes the
        // earlier count plus the number it expects.
        while (count_of(name) < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Creates and attaches the region, then starts its timestamp thread.
    void StartTimestamp(mThread_t *thread) {
        ASSERT_EQ(zq_rgn_init(info_.m_rgn_handle, &info_.m_rgn_chn, &info_.m_rgn_attr, &info_.m_rgn_chn_attr), 0);
        // Switched on before the thread starts, so that its first drawing is counted too.
        zq_sim_journal_frames(1);
        // The thread function finds its region through user, so this is set before the start.
        thread->user = &info_;
        ASSERT_EQ(mThreadStart(zq_rgn_set_timestamp_thread, thread, 0), 0);
    }
    zq_rgn_info_t info_ = {};
};

TEST(RgnRecord, TimestampRegionOfPipelineK) {
    zq_rgn_info_t info;
    // The pattern makes sure that the zeros expected below were written by the init function and
    // were not there by chance.
    memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(zq_rgn_timestamp_param_init(&info, 1, 0), 0);
    EXPECT_EQ(info.m_rgn_handle, 1u);
    EXPECT_EQ(info.m_rgn_chn.group, 1u);
    EXPECT_EQ(info.m_rgn_chn.chn_code, 3u);
    const uint32_t attr[5] = {0, 0, 16, 480, 100};
    EXPECT_EQ(memcmp(&info.m_rgn_attr, attr, sizeof(attr)), 0);
    EXPECT_EQ(info.m_rgn_chn_attr.show, 1);
    EXPECT_EQ(info.m_rgn_chn_attr.invert, 0);
    EXPECT_EQ(info.m_rgn_chn_attr.x, 50u);
    EXPECT_EQ(info.m_rgn_chn_attr.y, 50u);
    EXPECT_EQ(info.m_rgn_chn_attr.layer, 0u);
}

TEST_F(RgnTest, CreateAttachDetachDestroy) {
    ASSERT_EQ(zq_rgn_init(info_.m_rgn_handle, &info_.m_rgn_chn, &info_.m_rgn_attr, &info_.m_rgn_chn_attr), 0);
    EXPECT_EQ(zq_rgn_uninit(info_.m_rgn_handle, &info_.m_rgn_chn), 0);
    kr_rgn_attr_t attr = {};
    // The read-back serves as an existence probe: it fails once the region is destroyed.
    EXPECT_NE(KR_RGN_GetAttr(info_.m_rgn_handle, &attr), 0) << "the region is gone";
}

TEST_F(RgnTest, FailedAttachLeavesTheRegionAndFailedDetachSkipsDestroy) {
    // The last two arguments are the calls let through first and the calls that then fail; 0 and 1
    // hit just the next call, and -1 keeps failing until the faults are cleared.
    zq_sim_fault_set("KR_RGN_AttachToChn", -50, 0, 1);
    EXPECT_EQ(zq_rgn_init(info_.m_rgn_handle, &info_.m_rgn_chn, &info_.m_rgn_attr, &info_.m_rgn_chn_attr), -50);
    kr_rgn_attr_t attr = {};
    EXPECT_EQ(KR_RGN_GetAttr(info_.m_rgn_handle, &attr), 0);
    // The failed init left the region behind, so it is destroyed by hand before the same handle is
    // created again.
    KR_RGN_Destroy(info_.m_rgn_handle);

    ASSERT_EQ(zq_rgn_init(info_.m_rgn_handle, &info_.m_rgn_chn, &info_.m_rgn_attr, &info_.m_rgn_chn_attr), 0);
    zq_sim_fault_set("KR_RGN_DetachFromChn", -51, 0, 1);
    EXPECT_EQ(zq_rgn_uninit(info_.m_rgn_handle, &info_.m_rgn_chn), -51);
    EXPECT_EQ(count_of("KR_RGN_Destroy"), 1) << "only the cleanup above destroyed a region";
    // The detach fault is used up, so this time uninit gets past the detach and returns the code
    // of the destroy.
    zq_sim_fault_set("KR_RGN_Destroy", -52, 0, 1);
    EXPECT_EQ(zq_rgn_uninit(info_.m_rgn_handle, &info_.m_rgn_chn), -52);
}

TEST_F(RgnTest, ThreadDrawsAndStops) {
    mThread_t thread = {};
    ASSERT_NO_FATAL_FAILURE(StartTimestamp(&thread));
    EXPECT_TRUE(wait_calls("KR_RGN_SetBitMap", 1, std::chrono::seconds(3)));
    EXPECT_EQ(mThreadStop(&thread), 0);
    // Counted after the stop, since a running thread could be between a drawing and its SetBitMap
    // call.
    const int32_t draws = count_of("KR_RGN_DrawWord");
    EXPECT_GE(draws, 1);
    EXPECT_EQ(count_of("KR_RGN_SetBitMap"), draws) << "every good drawing is shown";
    // A restart works on the region that still exists.
    ASSERT_EQ(mThreadStart(zq_rgn_set_timestamp_thread, &thread, 0), 0);
    EXPECT_TRUE(wait_calls("KR_RGN_SetBitMap", draws + 1, std::chrono::seconds(3)));
    mThreadStop(&thread);
    zq_sim_journal_frames(0);
    EXPECT_EQ(zq_rgn_uninit(info_.m_rgn_handle, &info_.m_rgn_chn), 0);
}

TEST_F(RgnTest, FailedBitmapIsRetriedAtTheNextWakeUp) {
    // While showing fails the same second is drawn at every wake-up, not once a
    // second: six drawings arrive long before six seconds have passed.
    zq_sim_fault_set("KR_RGN_SetBitMap", -60, 0, -1);
    mThread_t thread = {};
    ASSERT_NO_FATAL_FAILURE(StartTimestamp(&thread));
    // A text redrawn once a second could be drawn about five times in 4000 ms, at the start and at
    // four changes of the second, so six drawings prove the retries.
    EXPECT_TRUE(wait_calls("KR_RGN_DrawWord", 6, std::chrono::milliseconds(4000)));
    zq_sim_fault_clear_all();
    const int32_t shown = count_of("KR_RGN_SetBitMap");
    EXPECT_TRUE(wait_calls("KR_RGN_SetBitMap", shown + 1, std::chrono::seconds(3)));
    mThreadStop(&thread);
    zq_sim_journal_frames(0);
    zq_rgn_uninit(info_.m_rgn_handle, &info_.m_rgn_chn);
}

TEST_F(RgnTest, ClockJumpingBackFreezesTheText) {
    mThread_t thread = {};
    ASSERT_NO_FATAL_FAILURE(StartTimestamp(&thread));
    ASSERT_TRUE(wait_calls("KR_RGN_SetBitMap", 1, std::chrono::seconds(3)));
    const int64_t offset = zq_sim_clock_get_offset();
    // The offset is in nanoseconds, so this is one hour back.
    zq_sim_clock_set_offset(offset - 3600LL * 1000000000LL);
    const int32_t shown = count_of("KR_RGN_SetBitMap");
    // Had the thread followed the clock, the jump and at least one change of second within 1500 ms
    // would give two new drawings, one more than allowed below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(count_of("KR_RGN_SetBitMap"), shown + 1) << "at most the second in flight is drawn";
    zq_sim_clock_set_offset(offset);
    // One drawing may already have been in flight, so only the second new one proves that drawing
    // resumed.
    EXPECT_TRUE(wait_calls("KR_RGN_SetBitMap", shown + 2, std::chrono::seconds(3)));
    mThreadStop(&thread);
    zq_sim_journal_frames(0);
    zq_rgn_uninit(info_.m_rgn_handle, &info_.m_rgn_chn);
}

}  // namespace
