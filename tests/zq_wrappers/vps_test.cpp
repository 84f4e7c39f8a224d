// VPS wrapper against the simulated VPS and SYS blocks: groups with their
// channels, the undo of a failing channel, the binding table and its VIN
// channel rule, GDC tables and the NV12 dump.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kr_sys.h"
#include "wrappers_fixture.h"
#include "zq_vps.h"

using namespace wrappers_test;
namespace fs = std::filesystem;

namespace {

using VpsTest = SimTest;

// Builds a 1920x1080 group whose array slots and channel ids differ on purpose: slot 0 holds
// channel 2 at full size, slot 1 holds channel 1 at 640x360. The group id must be set after
// vps_grp_param_init, which puts it back to 0.
zq_vps_info_t two_channel_group(uint32_t grp) {
    zq_vps_info_t vps = {};
    vps_grp_param_init(&vps, 1920, 1080);
    vps.m_vps_grp_id = grp;
    vps.m_chn_num = 2;
    vps_chn_param_init(&vps.m_chn_info[0], 2, 1920, 1080, 30);
    vps_chn_param_init(&vps.m_chn_info[1], 1, 640, 360, 30);
    return vps;
}

TEST(VpsFillers, GroupAndChannelRecords) {
    zq_vps_info_t vps = {};
    // A non-zero id goes in first, so that the 0 expected below can only come from the filler.
    vps.m_vps_grp_id = 5;
    ASSERT_EQ(vps_grp_param_init(&vps, 3840, 2160), 0);
    EXPECT_EQ(vps.m_vps_grp_id, 0u);
    EXPECT_EQ(vps.m_grp_attr.maxW, 3840u);
    EXPECT_EQ(vps.m_grp_attr.maxH, 2160u);
    EXPECT_EQ(vps.m_grp_attr.frameDepth, 1);
    zq_vps_chn_info_t e = {};
    // The channel filler does not touch the pixel format, so a caller that wants a particular one
    // sets it itself, before or after the call.
    e.m_chn_attr.pixelFormat = 7;
    ASSERT_EQ(vps_chn_param_init(&e, 3, 736, 1280, 25), 0);
    EXPECT_EQ(e.m_chn_id, 3u);
    EXPECT_EQ(e.m_enable, 1);
    EXPECT_EQ(e.m_chn_attr.width, 736u);
    EXPECT_EQ(e.m_chn_attr.height, 1280u);
    EXPECT_EQ(e.m_chn_attr.pixelFormat, 7u) << "left as it was";
    EXPECT_EQ(e.m_chn_attr.enScale, 1);
    EXPECT_EQ(e.m_chn_attr.frameDepth, 1u);
    EXPECT_EQ(e.m_chn_attr.srcFrameRate, 25u);
    EXPECT_EQ(e.m_chn_attr.dstFrameRate, 25u);
}

TEST_F(VpsTest, DisabledEntriesAreSkipped) {
    zq_vps_info_t vps = two_channel_group(0);
    // The entry still counts in m_chn_num, which stays 2. The wrapper has to look at m_enable for
    // each slot, hence one SetChnAttr and one EnableChn instead of two.
    vps.m_chn_info[1].m_enable = 0;
    ASSERT_EQ(zq_vps_init_wrap(&vps), 0);
    EXPECT_EQ(count_of("KR_VPS_SetChnAttr"), 1);
    EXPECT_EQ(count_of("KR_VPS_EnableChn"), 1);
    EXPECT_EQ(zq_vps_start(0), 0);
    EXPECT_EQ(zq_vps_stop(0), 0);
    EXPECT_EQ(zq_vps_uninit_wrap(&vps), 0);
    EXPECT_EQ(count_of("KR_VPS_DestroyGrp"), 1);
}

TEST_F(VpsTest, FailingChannelIsEnabledThenTheGroupDestroyed) {
    zq_vps_info_t vps = two_channel_group(1);
    // Skip 1, fail 1: slot 0 gets its attributes, slot 1 is refused with -31.
    zq_sim_fault_set("KR_VPS_SetChnAttr", -31, 1, 1);
    EXPECT_EQ(zq_vps_init_wrap(&vps), -31);
    // EnableChn follows even the refused SetChnAttr, and only then is the group destroyed. The
    // wrapper still returns the -31 of SetChnAttr, so the later calls must not overwrite that
    // first error.
    const std::vector<std::string> want = {"KR_VPS_CreateGrp", "KR_VPS_SetChnAttr", "KR_VPS_EnableChn",
                                           "KR_VPS_SetChnAttr", "KR_VPS_EnableChn", "KR_VPS_DestroyGrp"};
    EXPECT_EQ(journal_names("KR_VPS_"), want);
    // Asks the SDK directly. This has to come after the journal comparison, because the call would
    // add another KR_VPS_ entry.
    EXPECT_NE(KR_VPS_StartGrp(1), 0) << "the group is gone";
}

TEST_F(VpsTest, GroupCreationFailureIsReportedThroughTheMacro) {
    // The message is expected with neither variable set, so values inherited from the shell are
    // removed before the wrapper logs.
    unsetenv("LOG");
    unsetenv("LOGLEVEL");
    zq_vps_info_t vps = two_channel_group(0);
    zq_sim_fault_set("KR_VPS_CreateGrp", -8, 0, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_vps_init_wrap(&vps), -8);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERROR][\"LOG\"]["), std::string::npos) << out;
    EXPECT_NE(out.find("KR_VPS_CreateGrp error!!!"), std::string::npos) << out;
    EXPECT_EQ(count_of("KR_VPS_SetChnAttr"), 0);
}

TEST_F(VpsTest, VinSourceChannelFollowsTheMode) {
    // Indexed by mode: modes 1, 3 and 6 take source channel 0, the other six take channel 1.
    const uint32_t want_chn[9] = {1, 0, 1, 0, 1, 1, 0, 1, 1};
    for (uint32_t mode = 0; mode <= 8; ++mode) {
        EXPECT_EQ(zq_vin_vps_source_chn(mode), want_chn[mode]) << "mode " << mode;
        // The simulated SYS block refuses a VIN channel that does not match the pipe's mode.
        ASSERT_EQ(KR_SYS_SetVINVPSMode(0, mode), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(zq_vin_bind_vps(0, 2, mode), 0) << "mode " << mode;
        std::string out = testing::internal::GetCapturedStdout();
        // The pipe is the source device and the group the destination device, whose channel is 0.
        // Mode 3, for example, must print "src s32DevId:0 src s32ChnId:0 dst s32DevId:2 dst
        // s32ChnId:0".
        const std::string line = "src s32DevId:0 src s32ChnId:" + std::to_string(want_chn[mode]) +
                                 " dst s32DevId:2 dst s32ChnId:0";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // Each round takes its binding down again, because the next mode binds the same pipe and
        // group.
        EXPECT_EQ(zq_vin_unbind_vps(0, 2, mode), 0) << "mode " << mode;
    }
}

// Each row pairs a bind with its unbind and the four values the journal must show: module and
// device of the source, then of the destination. Channels are not among them: vps->venc (1, 2, 5)
// is expected as 3, 1, 7, 5, without the channel 2. In the votwb rows the first argument is the
// destination, so (2, 0) ends in 3, 2.
TEST_F(VpsTest, BindingTable) {
    struct Case {
        const char *what;
        std::function<int32_t()> bind, unbind;
        int64_t src_mod, src_dev, dst_mod, dst_dev;
    } cases[] = {
        {"vps->vps", [] { return zq_vps_bind_vps(1, 3, 2); }, [] { return zq_vps_unbind_vps(1, 3, 2); }, 3, 1, 3, 2},
        {"vps->venc", [] { return zq_vps_bind_venc(1, 2, 5); }, [] { return zq_vps_unbind_venc(1, 2, 5); }, 3, 1, 7,
         5},
        {"vps->vot", [] { return zq_vps_bind_vot(0, 3, 0); }, [] { return zq_vps_unbind_vot(0, 3, 0); }, 3, 0, 2, 0},
        {"vdec->vps", [] { return zq_vdec_bind_vps(4, 1, 0); }, [] { return zq_vdec_unbind_vps(4, 1, 0); }, 8, 4, 3,
         1},
        {"vdec->venc", [] { return zq_vdec_bind_venc(2, 6); }, [] { return zq_vdec_unbind_venc(2, 6); }, 8, 2, 7, 6},
        {"vdec->vot", [] { return zq_vdec_bind_vot(3, 0); }, [] { return zq_vdec_unbind_vot(3, 0); }, 8, 3, 2, 0},
        {"votwb->vps", [] { return zq_votwb_bind_vps(2, 0); }, [] { return zq_votwb_unbind_vps(2, 0); }, 2, 0, 3, 2},
        {"votwb->venc", [] { return zq_votwb_bind_venc(4); }, [] { return zq_votwb_unbind_venc(4); }, 2, 0, 7, 4},
    };
    for (const Case &c : cases) {
        // Emptied per row, so that the single entry found after the bind belongs to this row.
        zq_sim_journal_clear();
        ASSERT_EQ(c.bind(), 0) << c.what;
        std::vector<Call> j = journal();
        ASSERT_EQ(j.size(), 1u) << c.what;
        EXPECT_EQ(j[0].args, (std::vector<int64_t>{c.src_mod, c.src_dev, c.dst_mod, c.dst_dev})) << c.what;
        // The unbind finds the binding only when it names the same endpoints.
        EXPECT_EQ(c.unbind(), 0) << c.what;
        // The first unbind removed the binding, so a repeat must fail and say so. Output is
        // fetched within the row, as gtest allows only one stdout capture at a time.
        testing::internal::CaptureStdout();
        EXPECT_NE(c.unbind(), 0) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStdout().find("KR_SYS_UnBind failed"), std::string::npos) << c.what;
    }
}

TEST_F(VpsTest, BindFailuresAreReturned) {
    // A count of -1 keeps the fault armed over several calls. The VPS and VIN binds pass the SDK's
    // -40 on, while the write-back one turns it into -1, so its callers cannot see the SDK code.
    zq_sim_fault_set("KR_SYS_Bind", -40, 0, -1);
    EXPECT_EQ(zq_vps_bind_venc(0, 2, 0), -40);
    EXPECT_EQ(zq_votwb_bind_venc(0), -1) << "the write-back to encoder binding reports -1";
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_vin_bind_vps(0, 0, 6), -40);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("KR_SYS_Bind failed, ret:-40"), std::string::npos);
    EXPECT_NE(zq_vps_bind_venc(300, 2, 0), 0) << "a group number beyond the one-byte endpoint field is refused";
}

// Gives each test a scratch folder. The process id in its name keeps test programs running side by
// side apart; tests within one process share the path, so TearDown has to empty it for the next.
class GdcTest : public VpsTest {
protected:
    void SetUp() override {
        VpsTest::SetUp();
        dir_ = fs::temp_directory_path() / ("zq_gdc_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        VpsTest::TearDown();
    }
    fs::path dir_;
};

TEST_F(GdcTest, MissingFileMakesNoSdkCall) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_setpu_gdc(0, (dir_ / "none.bin").c_str(), 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Can't open gdc bin file!"), std::string::npos);
    // Counts the whole journal, which works because this test sets up no group first.
    EXPECT_EQ(zq_sim_journal_count(), 0);
}

TEST_F(GdcTest, TableIsHandedToTheGroup) {
    const fs::path file = dir_ / "gdc.bin";
    std::ofstream(file, std::ios::binary) << std::string(1000, '\x11');
    zq_vps_info_t vps = two_channel_group(0);
    ASSERT_EQ(zq_vps_init_wrap(&vps), 0);
    // Drops the calls that set up the group, leaving only those of the table load.
    zq_sim_journal_clear();
    const int32_t ret = zq_setpu_gdc(0, file.c_str(), 1);
    EXPECT_EQ(count_of("KR_VPS_SetGrpGdc"), 1);
    // The 1000 bytes are mere filler, so the simulator may take or refuse them. The expected value
    // follows its journaled result: 0 when taken, -3 when refused.
    EXPECT_EQ(ret, journal().back().result == 0 ? 0 : -3);
    // Forces the refusal, so the -3 path is checked whatever the simulator thought of the filler.
    zq_sim_fault_set("KR_VPS_SetGrpGdc", -1, 0, 1);
    EXPECT_EQ(zq_setpu_gdc(0, file.c_str(), 1), -3);
}

class Nv12DumpTest : public GdcTest {};

TEST_F(Nv12DumpTest, PaddedRowsAreLeftOut) {
    const uint32_t w = 8, h = 4, stride = 12;
    // Rows are 12 bytes apart with 8 visible. The planes take 48 + 24 = 72 bytes, but the dump
    // must hold 8 * 4 * 3 / 2 = 48. Padding is 0xEE (238), outside the luma values 0 to 31 and the
    // chroma values 100 to 115, so a leaked byte shows up.
    std::vector<uint8_t> y(stride * h, 0xEE), uv(stride * h / 2, 0xEE);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) y[r * stride + c] = uint8_t(r * w + c);
    for (uint32_t r = 0; r < h / 2; ++r)
        for (uint32_t c = 0; c < w; ++c) uv[r * stride + c] = uint8_t(100 + r * w + c);
    kr_image_buf_t b = {};
    b.addr.width = w;
    b.addr.height = h;
    b.addr.stride = stride;
    b.addr.vir_addr[0] = y.data();
    b.addr.vir_addr[1] = uv.data();
    b.size[0] = uint32_t(y.size());
    b.size[1] = uint32_t(uv.size());
    const fs::path file = dir_ / "out.yuv";
    ASSERT_EQ(zq_dump_vio_buf_to_nv12(file.c_str(), &b), 0);
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Must stop the test on a mismatch, since the loops below index got up to this size. Luma row
    // 1 starts at offset 12 in memory and at offset 8 in the file.
    ASSERT_EQ(got.size(), size_t(w * h * 3 / 2));
    for (uint32_t i = 0; i < w * h; ++i) EXPECT_EQ(got[i], uint8_t(i));
    for (uint32_t i = 0; i < w * h / 2; ++i) EXPECT_EQ(got[w * h + i], uint8_t(100 + i));

    EXPECT_EQ(zq_dump_vio_buf_to_nv12(nullptr, &b), -1);
    EXPECT_EQ(zq_dump_vio_buf_to_nv12(file.c_str(), nullptr), -1);
    // Two chroma rows need at least 12 + 8 = 20 bytes, and 12 are declared. The fresh file name
    // shows that the size is checked before anything is created.
    b.size[1] = stride;  // a chroma plane smaller than its rows would need
    EXPECT_EQ(zq_dump_vio_buf_to_nv12((dir_ / "short.yuv").c_str(), &b), -1);
    EXPECT_FALSE(fs::exists(dir_ / "short.yuv"));
}

// Every dump writer replaces a link planted under its name instead of writing
// through it, leaves a 0644 file and no temporary one, and keeps the last few
// files of a kind.
TEST_F(Nv12DumpTest, WritersReplaceAPlantedLinkAndKeepTheLastFew) {
    static const uint8_t kPixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    kr_image_buf_t b = {};
    b.addr.width = b.addr.stride = 4;
    b.addr.height = 2;
    // The casts only satisfy the field's type. kPixels is constant, so a writer may read through
    // these pointers but never write.
    b.addr.vir_addr[0] = const_cast<uint8_t *>(kPixels);
    b.addr.vir_addr[1] = const_cast<uint8_t *>(kPixels + 8);
    b.size[0] = 8;
    b.size[1] = 4;
    // One row per writer, with the file length it must produce. The last lambda holds b by
    // reference, so b has to outlive the table.
    const struct {
        const char *writer;
        std::function<int32_t(const char *)> write;
        size_t size;
    } kWriters[] = {
        {"zq_dumpToFile",           [](const char *p) { return zq_dumpToFile(p, kPixels, 12); },               12},
        {"zq_save_jpeg",            [](const char *p) { return zq_save_jpeg(p, kPixels, 5); },                 5 },
        {"zq_dump_nv12",            [](const char *p) { return zq_dump_nv12(p, kPixels, kPixels + 8, 8, 4); }, 12},
        {"zq_dump_vio_buf_to_nv12", [&](const char *p) { return zq_dump_vio_buf_to_nv12(p, &b); },             12},
    };
    for (const auto &c : kWriters) {
        SCOPED_TRACE(c.writer);
        const fs::path victim = dir_ / (std::string(c.writer) + "_victim");
        std::ofstream(victim) << "precious";
        // Mode 0600 differs from the 0644 a dump gets, so a writer that followed the link would be
        // caught by the changed mode as well as by the lost text.
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path name = dir_ / (std::string(c.writer) + "_0.dump");
        fs::create_symlink(victim, name);
        testing::internal::CaptureStdout();
        // The streamed part runs only on failure, where it ends the capture and shows the output.
        // On success the next line ends it instead.
        ASSERT_EQ(c.write(name.c_str()), 0) << testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStdout();
        std::ifstream in(victim);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "precious");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        // symlink_status looks at the name itself, whereas file_size and status follow links.
        // Checking the type first makes sure the checks after it describe the new file and not the
        // victim.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
        EXPECT_EQ(fs::file_size(name), c.size);
        EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

        // With the _0 file from above this makes ten dumps, of which the last four, _6 to _9, must
        // remain.
        for (int i = 1; i <= 9; ++i) {
            const fs::path next = dir_ / (std::string(c.writer) + "_" + std::to_string(i) + ".dump");
            testing::internal::CaptureStdout();
            ASSERT_EQ(c.write(next.c_str()), 0);
            testing::internal::GetCapturedStdout();
        }
        std::vector<std::string> kept;
        for (const auto &entry : fs::directory_iterator(dir_)) {
            const std::string file = entry.path().filename();
            EXPECT_NE(file[0], '.') << "a temporary file was left: " << file;
            // Keeps names that begin with this writer's prefix, since dumps of earlier writers are
            // still in the folder. The victim shares the prefix and is left out by name.
            if (file.rfind(c.writer + std::string("_"), 0) == 0 && file != victim.filename()) kept.push_back(file);
        }
        // A directory iterator gives no fixed order. The one-digit numbers make text order equal
        // to writing order.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept,
                  (std::vector<std::string>{std::string(c.writer) + "_6.dump", std::string(c.writer) + "_7.dump",
                                            std::string(c.writer) + "_8.dump", std::string(c.writer) + "_9.dump"}));
    }
    // A folder that cannot be written leaves nothing and reports it.
    testing::internal::CaptureStdout();
    // The folder "none" was never made, and the writer does not create it.
    EXPECT_EQ(zq_dumpToFile((dir_ / "none" / "x.raw").c_str(), kPixels, 12), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("fail"), std::string::npos);
}

}  // namespace
