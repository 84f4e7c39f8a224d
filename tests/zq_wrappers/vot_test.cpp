// Display wrapper against the simulated VOT block: the two descriptions, the
// bring-up with its undo at each step, teardown and picture push.
#include <string.h>

#include <string>
#include <vector>

#include "wrappers_fixture.h"
#include "zq_vot.h"

using namespace wrappers_test;

namespace {

using VotTest = SimTest;

TEST(VotDescription, OutputAndPanel) {
    // The expected description for each panel number. Only 0 selects the 1920x1080 output; 1, 5
    // and even -1 give the same panel values. There the layer is 736 pixels wide but the crop
    // keeps 720 of them.
    struct Case {
        int32_t panel;
        uint32_t w, h, word24, crop_w, crop_h, sync, mode;
    } cases[] = {
        {0, 1920, 1080, 0, 1920, 1080, 1, 0},
        {1, 736, 1280, 1, 720, 1280, 0, 2},
        {5, 736, 1280, 1, 720, 1280, 0, 2},
        {-1, 736, 1280, 1, 720, 1280, 0, 2},
    };
    for (const Case &c : cases) {
        zq_vot_param_t p;
        // A pattern other than zero exposes members that the filler leaves unwritten, since many
        // of the expected words are 0.
        memset(&p, 0x5A, sizeof(p));
        ASSERT_EQ(vot_param_init(&p, c.panel), 0);
        // The layer attributes are compared as 25 plain 32-bit words. Entries not listed are zero,
        // so the comparison also covers members that have no check of their own.
        uint32_t layer[25] = {c.w, c.h, 0, 2, 0, 2};
        // Index 23 is the 24th word, the only one besides the size that differs between the output
        // and the panel.
        layer[23] = c.word24;
        // If the structure changed size, memcmp would read past it or leave its end unchecked;
        // this stops the build instead.
        static_assert(sizeof(layer) == sizeof(p.m_layer_attr));
        EXPECT_EQ(memcmp(&p.m_layer_attr, layer, sizeof(layer)), 0) << "panel " << c.panel;
        const uint32_t chn[9] = {2, c.w, c.h, 0, 0, c.w, c.h, 0, 0};
        static_assert(sizeof(chn) == sizeof(p.m_chn_attr));
        EXPECT_EQ(memcmp(&p.m_chn_attr, chn, sizeof(chn)), 0) << "panel " << c.panel;
        EXPECT_EQ(p.m_crop.width, c.crop_w);
        EXPECT_EQ(p.m_crop.height, c.crop_h);
        EXPECT_EQ(p.m_pub_attr.bgcolor, 0x108080u);
        EXPECT_EQ(p.m_pub_attr.enIntfSync, c.sync);
        EXPECT_EQ(p.m_pub_attr.enOutputMode, c.mode);
    }
}

TEST_F(VotTest, BringUpShowsPicturesAndTearsDown) {
    zq_vot_param_t p;
    vot_param_init(&p, 0);
    ASSERT_EQ(zq_vot_init(&p), 0);
    // A full 1920x1080 picture with half-size chroma. The frame record below only points into this
    // buffer, with chroma starting at byte 2073600, so the vector has to outlive the send.
    std::vector<uint8_t> pic(1920 * 1080 * 3 / 2, 0x80);
    kr_vot_frame_t f = {pic.data(), pic.data() + 1920 * 1080, uint32_t(pic.size()), 0};
    EXPECT_EQ(zq_vot_sendframe(&f), 0);
    EXPECT_GE(zq_sim_vot_frame_count(), 1u);
    EXPECT_EQ(zq_vot_deinit(), 0);
    EXPECT_NE(zq_vot_sendframe(&f), 0) << "the channel is off";
}

TEST_F(VotTest, InitFailureAtEachStep) {
    // Not every failure ends the bring-up. After KR_VOT_EnableVideoLayer or KR_VOT_SetChnCrop
    // fails, the init only prints a message and carries on to return 0.
    struct Case {
        const char *call;
        bool fails;             // init reports the SDK value
        // Expected once each when KR_VOT_SetChnAttr or KR_VOT_EnableChn fails, the two fatal steps
        // that come after the layer has been enabled.
        int undo_layer_device;  // DisableVideoLayer / Disable calls made by the undo
        const char *printed;
    } cases[] = {
        {"KR_VOT_SetPubAttr", true, 0, "KR_VOT_SetPubAttr failed"},
        {"KR_VOT_Enable", true, 0, "KR_VOT_Enable failed."},
        {"KR_VOT_SetVideoLayerAttr", true, 0, "KR_VOT_SetVideoLayerAttr failed."},
        {"KR_VOT_EnableVideoLayer", false, 0, "KR_VOT_EnableVideoLayer failed."},
        {"KR_VOT_SetChnAttr", true, 1, "KR_VOT_SetChnAttr 0: -70"},
        {"KR_VOT_SetChnCrop", false, 0, "KR_VOT_SetChnCrop: -70"},
        {"KR_VOT_EnableChn", true, 1, "KR_VOT_EnableChn: -70"},
    };
    for (const Case &c : cases) {
        zq_sim_reset();
        zq_vot_param_t p;
        vot_param_init(&p, 0);
        // Some of the expected messages contain the number -70, so this value and the table have
        // to change together.
        zq_sim_fault_set(c.call, -70, 0, 1);
        testing::internal::CaptureStdout();
        const int32_t ret = zq_vot_init(&p);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.fails ? -70 : 0) << c.call;
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.call << ": " << out;
        EXPECT_EQ(count_of("KR_VOT_DisableVideoLayer"), c.undo_layer_device) << c.call;
        EXPECT_EQ(count_of("KR_VOT_Disable"), c.undo_layer_device) << c.call;
        if (!c.fails) {
            EXPECT_EQ(count_of("KR_VOT_EnableChn"), 1) << c.call << " does not stop the bring-up";
        }
        zq_sim_fault_clear_all();
    }
}

TEST_F(VotTest, DeinitRunsEveryStep) {
    // The last argument of -1 makes the fault permanent, so every call fails and not just the
    // first.
    zq_sim_fault_set("KR_VOT_DisableChn", -1, 0, -1);
    zq_sim_fault_set("KR_VOT_DisableVideoLayer", -1, 0, -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_vot_deinit(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("KR_VOT_DisableChn failed."), std::string::npos);
    EXPECT_NE(out.find("KR_VOT_DisableVideoLayer failed."), std::string::npos);
    // The device is switched off last, after both earlier steps have failed, and the function
    // still returns 0.
    EXPECT_EQ(count_of("KR_VOT_Disable"), 1);
}

TEST_F(VotTest, WriteBack) {
    zq_vot_param_t p;
    vot_param_init(&p, 0);
    ASSERT_EQ(zq_vot_init(&p), 0);
    EXPECT_EQ(zq_vot_wb_init(0, 0), 0);
    EXPECT_EQ(zq_vot_wb_bind_venc(3), 0);
    EXPECT_EQ(zq_vot_wb_unbind_venc(3), 0);
    // The first unbind removed the binding, so a second one finds nothing and reports -1.
    EXPECT_EQ(zq_vot_wb_unbind_venc(3), -1);
    EXPECT_EQ(zq_vot_wb_deinit(), 0);
    zq_sim_fault_set("KR_VOT_EnableWB", -2, 0, 1);
    // The SDK's -2 is not passed on; the write-back init answers -1.
    EXPECT_EQ(zq_vot_wb_init(0, 0), -1);
    zq_vot_deinit();
}

}  // namespace
