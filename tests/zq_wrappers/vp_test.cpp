// Video memory blocks and the status printout.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "wrappers_fixture.h"
#include "zq_vp.h"

using namespace wrappers_test;
namespace fs = std::filesystem;

namespace {

class VpTest : public SimTest {
protected:
    // The memory pool has to be up before any block can be allocated, hence the fatal check:
    // without it, the test bodies would fail for the wrong reason.
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(zq_vp_init(), 0);
    }
    // The pool is released before the simulator below it is torn down.
    void TearDown() override {
        zq_vp_deinit();
        SimTest::TearDown();
    }
};

TEST_F(VpTest, EmptySetDoesNothing) {
    zq_vp_info_t vp = {};
    // SetUp may already have made SDK calls. Clearing the journal lets the total of 0 at the end
    // speak for this alloc and free alone.
    zq_sim_journal_clear();
    EXPECT_EQ(zq_vp_alloc(&vp), 0);
    EXPECT_EQ(zq_vp_free(&vp), 0);
    EXPECT_EQ(zq_sim_journal_count(), 0);
}

TEST_F(VpTest, BlocksAreAddressableBothWays) {
    zq_vp_info_t vp = {};
    vp.count = 4;
    vp.size = 4096;
    ASSERT_EQ(zq_vp_alloc(&vp), 0);
    for (int i = 0; i < vp.count; ++i) {
        ASSERT_NE(vp.vaddr[i], nullptr);
        // The simulator translates the physical address back. Getting the same pointer proves that
        // both addresses in an entry belong to one block.
        EXPECT_EQ(zq_sim_phys_to_virt(vp.paddr[i], vp.size), vp.vaddr[i]);
    }
    EXPECT_EQ(zq_vp_free(&vp), 0);
    EXPECT_EQ(count_of("KR_SYS_Free"), 4);
}

TEST_F(VpTest, FailureOnBlockThreeOfFiveKeepsTheFirstThree) {
    zq_vp_info_t vp = {};
    vp.count = 5;
    vp.size = 1024;
    // Three calls are let through and the next one fails, which is the block with index 3.
    zq_sim_fault_set("KR_SYS_Alloc", -8, 3, 1);
    EXPECT_EQ(zq_vp_alloc(&vp), -1);
    // Three successes plus the failed attempt; the fifth block is never requested.
    EXPECT_EQ(count_of("KR_SYS_Alloc"), 4);
    for (int i = 0; i < 3; ++i) EXPECT_NE(vp.vaddr[i], nullptr) << i;
    EXPECT_EQ(vp.vaddr[3], nullptr);
    EXPECT_EQ(zq_vp_free(&vp), 0) << "freeing the half-filled set ignores the empty entries";
    // The free walks all five entries of the set and not just the three that hold memory, so the
    // call count follows vp.count.
    EXPECT_EQ(count_of("KR_SYS_Free"), 5);
}

TEST_F(VpTest, CountBeyondTheArraysIsRefused) {
    zq_vp_info_t vp = {};
    // One more than the address arrays can hold. It is refused before the first allocation, so no
    // entry outside the arrays is written.
    vp.count = ZQ_VP_BLOCK_MAX + 1;
    vp.size = 64;
    EXPECT_EQ(zq_vp_alloc(&vp), -1);
    EXPECT_EQ(count_of("KR_SYS_Alloc"), 0);
    vp.count = -1;
    EXPECT_EQ(zq_vp_alloc(&vp), -1);
}

TEST(VpStatus, PrintsBannersAndTheBoardFiles) {
    // The process number in the name keeps test runs that overlap in time out of each other's
    // directory.
    const fs::path root = fs::temp_directory_path() / ("zq_sysroot_" + std::to_string(getpid()));
    fs::create_directories(root / "sys/kernel/debug/vpu");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the printout reads it.
    std::ofstream(root / "sys/kernel/debug/vpu/venc") << "venc chn0 running\n";
    const char *old = getenv("ZQ_SIM_SYSROOT");
    // Copied because the pointer from getenv may become invalid when the variable is overwritten
    // on the next line.
    const std::string saved = old ? old : "";
    setenv("ZQ_SIM_SYSROOT", root.c_str(), 1);
    testing::internal::CaptureStdout();
    print_debug_infos();
    std::string out = testing::internal::GetCapturedStdout();
    // The variable and the directory are put back before the checks, since a failing ASSERT
    // returns at once and would skip the cleanup.
    old ? setenv("ZQ_SIM_SYSROOT", saved.c_str(), 1) : unsetenv("ZQ_SIM_SYSROOT");
    fs::remove_all(root);

    const size_t venc = out.find("========================= VENC =========================\n");
    const size_t vdec = out.find("========================= VDEC =========================\n");
    const size_t content = out.find("venc chn0 running\n");
    // A text that is not found yields npos, the largest value, which would make the order
    // comparisons below misleading.
    ASSERT_NE(venc, std::string::npos) << out;
    ASSERT_NE(content, std::string::npos) << out;
    EXPECT_LT(venc, content);
    EXPECT_LT(content, vdec);
    EXPECT_LT(out.find("========================= SIF =========================="), venc);
    EXPECT_NE(out.find("========================= END ==========================="), std::string::npos);
    // The two banners follow each other with nothing between, because the test root holds no file
    // for the section in front of VENC.
    EXPECT_NE(out.find("========================= IPU PIPE config ==============\n========================= VENC"),
              std::string::npos)
        << "missing files print nothing";
}

}  // namespace
