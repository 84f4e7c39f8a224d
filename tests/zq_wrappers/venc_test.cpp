// Encoder wrapper against the simulated encoder: defaults, rate-control
// defaults per payload type, bit-rate changes, read-outs and the wraps.
#include <stdio.h>
#include <string.h>

#include <string>

#include "wrappers_fixture.h"
#include "zq_venc.h"

using namespace wrappers_test;

// Pinning the size at compile time makes an added or repacked field stop the build here, before
// the command's layout can drift.
static_assert(sizeof(zq_venc_chn_info_param_t) == 60, "the encoder-info command carries 60 bytes");

namespace {

// Cases that create channels use this fixture. Cases that only fill or read structs use plain TEST
// and need no encoder set up.
class VencTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(zq_venc_common_init(), 0);
    }
    // Runs in reverse of SetUp, so the encoder layer closes while the simulator fixture is still
    // in place.
    void TearDown() override {
        zq_venc_common_deinit();
        SimTest::TearDown();
    }
};

// Returns the attributes by value, so a case can change payload type or mode on its own copy. The
// channel number 0 passed here does not matter, because the rest of the info struct is dropped.
kr_venc_chn_attr_t h264_default(uint32_t w, uint32_t h, uint32_t fps = 30, uint32_t kbps = 4000) {
    zq_venc_chn_info_t info;
    venc_chn_param_init(&info, 0, w, h, fps, kbps);
    return info.m_VencChnAttr;
}

TEST(VencDefaults, BufferSizesFollowThePictureSize) {
    // The stream buffer is the picture area brought down to a multiple of 4096: 1920x1080 is
    // 2073600 and becomes 2072576, while the other three areas are already multiples. The vlc size
    // is not proportional to the area: 640x480 still expects 2097152, and 1920x1080 only 2150400.
    struct Case {
        uint32_t w, h, stream_buf, vlc;
    } cases[] = {
        {1920, 1080, 2072576, 2150400},
        {3840, 2160, 8294400, 8388608},
        {640, 480, 307200, 2097152},
        {2560, 1440, 3686400, 4194304},
    };
    for (const Case &c : cases) {
        kr_venc_chn_attr_t a = h264_default(c.w, c.h);
        EXPECT_EQ(a.u32BitStreamBufSize, c.stream_buf) << c.w << "x" << c.h;
        EXPECT_EQ(a.vlc_buf_size, c.vlc) << c.w << "x" << c.h;
    }
}

TEST(VencDefaults, DefaultChannelIsBoundH264Cbr) {
    zq_venc_chn_info_t info;
    // The 0x5A fill makes a field the initialiser skips show up as garbage. On zeroed memory the
    // checks for 0 below would prove nothing.
    memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(venc_chn_param_init(&info, 7, 1920, 1080, 25, 2048), 0);
    EXPECT_EQ(info.m_vps_grp_id, 0u);
    EXPECT_EQ(info.m_vps_chn_id, 2u);
    EXPECT_EQ(info.m_is_bind, 1);
    EXPECT_EQ(info.m_venc_chn_id, 7u);
    EXPECT_EQ(info.m_enable, 1);
    EXPECT_EQ(info.m_save_to_file, 0);
    const kr_venc_chn_attr_t &a = info.m_VencChnAttr;
    EXPECT_EQ(a.enType, KR_PT_H264);
    EXPECT_EQ(a.enPixelFormat, 1);
    EXPECT_EQ(a.u32FrameBufferCount, 3u);
    EXPECT_EQ(a.u32BitStreamBufferCount, 3u);
    EXPECT_EQ(a.bEnableUserPts, 1);
    EXPECT_EQ(a.s32BufJointSize, 8000000);
    EXPECT_EQ(a.stCropCfg.bEnable, 0);
    EXPECT_EQ(a.stRcAttr.enRcMode, 0);
    const kr_venc_cbr_t &c = a.stRcAttr.stH264Cbr;
    // Only the third and fourth words come from the arguments, 2048 kbps and 25 fps; the rest are
    // fixed defaults. The assertion after it ties the list to the struct size, so a new field
    // cannot go unchecked.
    const uint32_t want[] = {30, 30, 2048, 25, 30, 3000, 0, 10, 51, 10, 51, 10, 51, 0, 2, 3, 0};
    static_assert(sizeof(want) == sizeof(kr_venc_cbr_t));
    EXPECT_EQ(memcmp(&c, want, sizeof(want)), 0);
    EXPECT_EQ(a.stGopAttr.s32DecodingRefreshType, 2);
    EXPECT_EQ(a.stGopAttr.u32GopPresetIdx, 6u);
}

// Creation reads the rate-control set back and adjusts it before writing the attributes. The case
// therefore asks the simulated SDK what the channel holds and does not look at the struct it
// passed in.
TEST_F(VencTest, CreationAppliesRateControlDefaultsOfEachMode) {
    struct Case {
        int32_t type, mode;
        uint32_t want[5];  // first words of the mode's parameter set after creation
        int words;
    } cases[] = {
        {KR_PT_H264, 0, {30, 30, 4000, 30, 30}, 5},
        {KR_PT_H264, 1, {30, 35, 30, 0}, 4},
        {KR_PT_H264, 2, {50, 30, 4000, 25, 45}, 5},
        {KR_PT_H264, 3, {30, 30, 35, 35, 35}, 5},
        {KR_PT_H265, 5, {30, 30, 4000, 30, 45}, 5},
        {KR_PT_H265, 6, {30, 32, 30, 0}, 4},
        {KR_PT_H265, 7, {30, 30, 4000, 30, 45}, 5},
        {KR_PT_H265, 8, {30, 30, 35, 35, 35}, 5},
        {KR_PT_MJPEG, 10, {30, 50}, 2},
    };
    // Channels made in the loop stay open, so every row takes a fresh number.
    uint32_t chn = 0;
    for (const Case &c : cases) {
        kr_venc_chn_attr_t a = h264_default(1280, 720);
        a.enType = c.type;
        a.stRcAttr.enRcMode = c.mode;
        ASSERT_EQ(zq_venc_init(chn, &a), 0) << "type " << c.type << " mode " << c.mode;
        kr_venc_rc_attr_t rc = {};
        ASSERT_EQ(KR_VENC_GetRcParam(chn, &rc), 0);
        EXPECT_EQ(rc.enRcMode, c.mode);
        uint32_t got[5] = {};
        // Reading through stH264Cbr for every mode relies on all parameter sets starting at the
        // same address. Rows with fewer than five words compare just that many.
        memcpy(got, &rc.stH264Cbr, sizeof(uint32_t) * c.words);
        for (int i = 0; i < c.words; ++i) EXPECT_EQ(got[i], c.want[i]) << "mode " << c.mode << " word " << i;
        // None of the five words expected for mode 7 is 1, so this flag lies beyond them and needs
        // its own check.
        if (c.mode == 7) {
            EXPECT_EQ(rc.stH265AVbr.bHvsQpEnable, 1u);
        }
        ++chn;
    }
}

TEST_F(VencTest, QpMapModesGetOneByteOfThirtyPerBlock) {
    for (int32_t mode : {4, 9}) {
        const uint32_t chn = mode == 4 ? 0 : 1;
        kr_venc_chn_attr_t a = h264_default(1000, 500);  // not multiples of 16
        a.enType = mode == 4 ? KR_PT_H264 : KR_PT_H265;
        a.stRcAttr.enRcMode = mode;
        ASSERT_EQ(zq_venc_init(chn, &a), 0);
        const kr_venc_qpmap_t &m = mode == 4 ? a.stRcAttr.stH264QpMap : a.stRcAttr.stH265QpMap;
        // Blocks are 16x16 and partial ones count: 1000 / 16 = 62.5 gives 63 columns, 500 / 16 =
        // 31.25 gives 32 rows, so 2016 entries. Rounding down would leave the right and bottom
        // edges without a value.
        ASSERT_EQ(m.u32QpMapArrayCount, 63u * 32u);
        ASSERT_NE(m.u8QpMapArray, nullptr);
        for (uint32_t i = 0; i < m.u32QpMapArrayCount; ++i) ASSERT_EQ(m.u8QpMapArray[i], 30);
        EXPECT_EQ(zq_venc_get_framerate(&a), mode == 4 ? 30.0f : 0.0f);
    }
}

TEST_F(VencTest, FailedRateControlReadLeavesTheChannelForTeardown) {
    kr_venc_chn_attr_t a = h264_default(640, 480);
    // The last two numbers are the calls let through first and the calls that then fail. Here the
    // first read fails once and later reads work again.
    zq_sim_fault_set("KR_VENC_GetRcParam", -77, 0, 1);
    EXPECT_EQ(zq_venc_init(3, &a), -1);
    EXPECT_EQ(count_of("KR_VENC_SetChnAttr"), 0);
    kr_venc_chn_attr_t got = {};
    EXPECT_EQ(zq_venc_get_chn_attr(3, &got), 0) << "the channel stays created";
    // A failed init does not undo the creation, so the caller still has to deinit the channel. The
    // lookup after it confirms that the channel is then gone.
    EXPECT_EQ(zq_venc_deinit(3), 0);
    EXPECT_NE(zq_venc_get_chn_attr(3, &got), 0);
}

TEST_F(VencTest, FailedCreationReportsMinusOne) {
    kr_venc_chn_attr_t a = h264_default(640, 480);
    zq_sim_fault_set("KR_VENC_CreateChn", -5, 0, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_venc_init(1, &a), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The return value is a plain -1, so the SDK code -5 and the channel number can be learnt only
    // from this printed line.
    EXPECT_NE(out.find("KR_VENC_CreateChn 1 failed, -5."), std::string::npos) << out;
    EXPECT_NE(out.find("zq_venc_initattr failed"), std::string::npos) << out;
    EXPECT_EQ(count_of("KR_VENC_GetRcParam"), 0);
}

TEST_F(VencTest, InitWrapStopsAtFirstFailureAndUninitWrapLikewise) {
    zq_venc_info_t venc = {};
    venc.m_chn_num = 3;
    for (uint32_t i = 0; i < 3; ++i) venc_chn_param_init(&venc.m_chn_info[i], i, 640, 480, 30, 1000);
    venc.m_chn_info[1].m_enable = 0;  // not consulted by the wraps
    // One call passes and the next fails: channel 0 is created, channel 1 fails and channel 2 is
    // not tried, hence a count of 2.
    zq_sim_fault_set("KR_VENC_CreateChn", -9, 1, 1);
    EXPECT_EQ(zq_venc_init_wrap(&venc), -1);
    EXPECT_EQ(count_of("KR_VENC_CreateChn"), 2);
    kr_venc_chn_attr_t got = {};
    EXPECT_EQ(zq_venc_get_chn_attr(0, &got), 0) << "channels made before stay";

    zq_sim_fault_clear_all();
    // The wrap begins again at entry 0, so the channel left over from the failed run is removed by
    // hand first.
    KR_VENC_DestroyChn(0);
    ASSERT_EQ(zq_venc_init_wrap(&venc), 0);
    EXPECT_EQ(zq_venc_get_chn_attr(1, &got), 0) << "a disabled entry is still created";
    // Without clearing, the manual destroy of channel 0 would be counted too and give 3 where 2 is
    // expected below.
    zq_sim_journal_clear();
    zq_sim_fault_set("KR_VENC_DestroyChn", -9, 1, 1);
    EXPECT_EQ(zq_venc_uninit_wrap(&venc), -1);
    EXPECT_EQ(count_of("KR_VENC_DestroyChn"), 2);
    EXPECT_EQ(zq_venc_get_chn_attr(2, &got), 0) << "later channels are left";
}

// A return of 0 does not mean the rate changed. H.265 mode 5 also starts with 4000 as its third
// word, yet keeps it after the call, just as the fixed-QP modes keep their sets.
TEST_F(VencTest, SetBitrateChangesOnlyCbrAndAvbr) {
    struct Case {
        int32_t type, mode;
        bool changes;
    } cases[] = {
        {KR_PT_H264, 0, true}, {KR_PT_H264, 2, true}, {KR_PT_H264, 3, false},
        {KR_PT_H265, 5, false}, {KR_PT_H265, 8, false},
    };
    uint32_t chn = 0;
    for (const Case &c : cases) {
        kr_venc_chn_attr_t a = h264_default(640, 480);
        a.enType = c.type;
        a.stRcAttr.enRcMode = c.mode;
        ASSERT_EQ(zq_venc_init(chn, &a), 0);
        kr_venc_rc_attr_t before = {};
        ASSERT_EQ(KR_VENC_GetRcParam(chn, &before), 0);
        // The journal keeps growing over the rows, so the check compares with a count taken just
        // before the call.
        const int32_t sets = count_of("KR_VENC_SetRcParam");
        EXPECT_EQ(zq_venc_set_bitrate(chn, 1234), 0);
        EXPECT_EQ(count_of("KR_VENC_SetRcParam"), sets + 1) << "written back in every mode";
        kr_venc_rc_attr_t after = {};
        ASSERT_EQ(KR_VENC_GetRcParam(chn, &after), 0);
        if (c.changes) {
            EXPECT_EQ(after.stH264Cbr.u32BitRate, 1234u) << "mode " << c.mode;
            // Putting the old rate back lets the memcmp below cover the whole set and prove that
            // no other field moved. Mode 2 can use the stH264Cbr field because its rate is the
            // third word as well.
            after.stH264Cbr.u32BitRate = before.stH264Cbr.u32BitRate;
        }
        EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0) << "mode " << c.mode;
        ++chn;
    }
}

TEST_F(VencTest, SetBitrateReportsTheSdkFailure) {
    zq_sim_fault_set("KR_VENC_GetRcParam", -21, 0, 1);
    // The SDK code comes back unchanged, unlike zq_venc_init, which turns failures into -1. The
    // fault is then used up, so the init that follows can read its parameters.
    EXPECT_EQ(zq_venc_set_bitrate(0, 100), -21);
    kr_venc_chn_attr_t a = h264_default(640, 480);
    ASSERT_EQ(zq_venc_init(0, &a), 0);
    zq_sim_fault_set("KR_VENC_SetRcParam", -22, 0, 1);
    EXPECT_EQ(zq_venc_set_bitrate(0, 100), -22);
}

TEST(VencReadouts, ChannelInfoByPayloadType) {
    kr_venc_chn_attr_t h264 = h264_default(1920, 1080, 25, 3000);
    h264.h264_profile = 2;
    h264.enMirrorFlip = 1;
    zq_venc_chn_info_param_t info = {};
    // The channel number is the caller's to set; the fill leaves it as it was.
    info.channle = 5;
    zq_venc_fill_chn_info_param(&h264, &info);
    EXPECT_EQ(info.status, 1u);
    EXPECT_EQ(info.channle, 5u);
    EXPECT_EQ(info.type, 96u);
    EXPECT_EQ(info.mirror_flip, 1u);
    EXPECT_EQ(info.mirror_flip2, 1u);
    EXPECT_EQ(info.frame_rate, 25.0f);
    EXPECT_EQ(info.bit_rate, 3000u);
    EXPECT_EQ(info.stream_buf_size, 2072576u);
    EXPECT_EQ(info.h264_profile, 2u);
    EXPECT_EQ(info.gop, 30u);
    EXPECT_EQ(info.width, 1920u);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_EQ(info.rc_mode, 0u);

    kr_venc_chn_attr_t jpeg = {};
    VencChnAttrInit(&jpeg, KR_PT_JPEG, 1920, 1080, 1);
    zq_venc_chn_info_param_t j = {};
    // These odd values show which fields the fill leaves alone for JPEG. A caller that reuses a
    // struct would see old numbers there, so it has to clear it first.
    j.bit_rate = 111;
    j.h264_profile = 222;
    j.gop = 333;
    zq_venc_fill_chn_info_param(&jpeg, &j);
    EXPECT_EQ(j.frame_rate, 0.0f);
    EXPECT_EQ(j.bit_rate, 111u);
    EXPECT_EQ(j.h264_profile, 222u);
    EXPECT_EQ(j.gop, 333u);
    EXPECT_EQ(j.type, 26u);

    kr_venc_chn_attr_t h265 = h264_default(640, 480);
    h265.enType = KR_PT_H265;
    h265.stRcAttr.enRcMode = 5;
    zq_venc_chn_info_param_t k = {};
    k.h264_profile = 9;
    zq_venc_fill_chn_info_param(&h265, &k);
    EXPECT_EQ(k.frame_rate, 0.0f) << "H.265 channels report no frame rate";
    EXPECT_EQ(k.bit_rate, 0u);
    EXPECT_EQ(k.gop, 0u);
    EXPECT_EQ(k.h264_profile, 9u);
}

TEST(VencReadouts, EnabledChannelList) {
    zq_venc_info_t venc = {};
    venc.m_chn_num = 3;
    for (uint32_t i = 0; i < 3; ++i) venc_chn_param_init(&venc.m_chn_info[i], 10 + i, 640, 480, 30, 1000);
    venc.m_chn_info[1].m_enable = 0;
    // Slot 1 + i belongs to entry i, and a disabled entry leaves a gap: the result is {2, 10, 0,
    // 12}. Reading just the first out[0] slots would miss channel 12, so a reader must walk all
    // entries.
    uint32_t out[33] = {};
    ASSERT_EQ(zq_venc_get_en_chn_info_wrap(&venc, out), 0);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 10u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(out[3], 12u);
}

TEST(VencFiles, PostfixTableAndSaving) {
    struct Case {
        int32_t type;
        const char *suffix;
    } cases[] = {{96, ".h264"}, {265, ".h265"}, {26, ".jpg"}, {1002, ".mjp"}, {230, ".mp4"}, {28, nullptr}};
    for (const Case &c : cases) {
        // Six bytes are the least that hold ".h264" with its terminator. The x filling exposes a
        // missing terminator after the shorter ".jpg" and ".mjp".
        char out[6] = "xxxxx";
        testing::internal::CaptureStdout();
        int32_t ret = zq_venc_get_file_postfix(c.type, out);
        std::string printed = testing::internal::GetCapturedStdout();
        if (c.suffix) {
            EXPECT_EQ(ret, 0);
            EXPECT_STREQ(out, c.suffix);
        } else {
            EXPECT_EQ(ret, -1);
            EXPECT_NE(printed.find("payload type err!"), std::string::npos);
        }
    }

    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    uint8_t bytes[] = {0, 0, 0, 1, 0x65, 0x88};
    kr_venc_stream_t packet = {};
    packet.data = bytes;
    packet.size = sizeof(bytes);
    // The refused save goes first, so the file position of 6 checked below also proves that it
    // wrote nothing.
    EXPECT_EQ(zq_venc_save_stream(KR_PT_H265, f, &packet), -1);
    EXPECT_EQ(zq_venc_save_stream(KR_PT_H264, f, &packet), 0);
    EXPECT_EQ(ftell(f), long(sizeof(bytes)));
    fclose(f);
}

TEST_F(VencTest, ReinitRecreatesAndRestartsTheChannel) {
    kr_venc_chn_attr_t a = h264_default(640, 480, 30, 1000);
    ASSERT_EQ(zq_venc_init(0, &a), 0);
    ASSERT_EQ(zq_venc_start(0), 0);
    a.stRcAttr.stH264Cbr.u32BitRate = 500;
    zq_sim_journal_clear();
    ASSERT_EQ(zq_venc_reinit(0, &a), 0);
    const std::vector<std::string> want = {"KR_VENC_StopRecvFrame", "KR_VENC_DestroyChn", "KR_VENC_CreateChn",
                                           "KR_VENC_GetRcParam", "KR_VENC_SetChnAttr", "KR_VENC_StartRecvFrame"};
    // The whole list is compared, so an extra or reordered encoder call fails too. The stop has to
    // precede the destroy, and the start at the end brings the channel back into service with the
    // new 500 kbps.
    EXPECT_EQ(journal_names("KR_VENC_"), want);
    kr_venc_rc_attr_t rc = {};
    ASSERT_EQ(KR_VENC_GetRcParam(0, &rc), 0);
    EXPECT_EQ(rc.stH264Cbr.u32BitRate, 500u);

    // The mode change fails at its first step, before anything is destroyed, so the channel can
    // still be stopped and closed normally.
    zq_sim_fault_set("KR_VENC_StopRecvFrame", -3, 0, 1);
    EXPECT_EQ(zq_venc_set_rcmode(0, &a), -1);
    EXPECT_EQ(zq_venc_stop(0), 0);
    EXPECT_EQ(zq_venc_deinit(0), 0);
}

TEST_F(VencTest, RoiMapCoversEveryBlock) {
    kr_venc_chn_attr_t a = h264_default(640, 480);
    ASSERT_EQ(zq_venc_init(0, &a), 0);
    ASSERT_EQ(zq_venc_start(0), 0);
    zq_sim_journal_clear();
    EXPECT_EQ(zq_venc_setroi(0, &a), 0);
    EXPECT_EQ(count_of("KR_VENC_SetRoiAttr"), 1);
    // Setting the map ends with the channel receiving again; the journal was cleared after the
    // first start, so this one belongs to zq_venc_setroi.
    EXPECT_EQ(count_of("KR_VENC_StartRecvFrame"), 1);
    zq_sim_fault_set("KR_VENC_SetRoiAttr", -4, 0, 1);
    EXPECT_EQ(zq_venc_setroi(0, &a), -1);
}

}  // namespace

TEST(VencKeyFrameRequests, OneForcedKeyFramePerChannelPerInterval) {
    struct step_t {
        uint32_t chn;
        int64_t at_us;
        int32_t allowed;
    };
    const int64_t t = 1000000000;  // far from any time the other cases used
    const step_t steps[] = {
        {3,               t,                                1},
        {3,               t + 1,                            0}, // a crowd of joiners
        {4,               t + 1,                            1}, // another channel has its own limit
        {3,               t + ZQ_VENC_IDR_INTERVAL_US - 1,  0},
        {3,               t + ZQ_VENC_IDR_INTERVAL_US,      1},
        {3,               t + ZQ_VENC_IDR_INTERVAL_US + 10, 0},
        {3,               t - 5 * ZQ_VENC_IDR_INTERVAL_US,  1}, // a clock that went back does not block for ever
        {KR_VENC_CHN_MAX, t,                                0},
    };
    // The order of the steps matters, since each answer depends on the last allowed time of that
    // channel. A refusal does not restart the interval: the one at interval - 1 is followed by a
    // grant at exactly one interval. That grant starts a new interval, so 10 us later the answer
    // is 0.
    for (const step_t &s : steps) {
        EXPECT_EQ(zq_venc_idr_allowed(s.chn, s.at_us), s.allowed) << "chn " << s.chn << " at " << s.at_us - t;
    }
}

TEST(VencKeyFrameRequests, PayloadNamesTheChannel) {
    // The payload is two 32-bit words with the channel first. An index equal to KR_VENC_CHN_MAX is
    // already out of range.
    const uint32_t chn0[2] = {0, 1}, chn2[2] = {2, 1}, bad[2] = {KR_VENC_CHN_MAX, 1};
    EXPECT_EQ(zq_venc_idr_request_chn(chn0, sizeof(chn0)), 0);
    EXPECT_EQ(zq_venc_idr_request_chn(chn2, sizeof(chn2)), 2);
    EXPECT_EQ(zq_venc_idr_request_chn(bad, sizeof(bad)), -1);
    EXPECT_EQ(zq_venc_idr_request_chn(chn2, 4), -1) << "a short payload";
    EXPECT_EQ(zq_venc_idr_request_chn(nullptr, 8), -1);
    EXPECT_EQ(zq_venc_request_idr(KR_VENC_CHN_MAX), -1);
}
