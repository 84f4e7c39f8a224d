// The video box's records, init and its undo, start/stop results, parameters,
// the ring writer and the quadrant copy.
#include <string.h>

#include <map>

#include "box_fixture.h"
#include "kr_venc.h"
#include "shm_stream.h"
#include "zq_venc.h"

namespace box_test {
namespace {

// One configuration (chip, channel count, network) and the sizes that init must derive from it for
// the encoder, the decoders and the VPS.
struct LayoutCase {
    const char *name;
    Chip chip;
    int32_t chns;
    int32_t alog_id;
    uint32_t venc_w, venc_h;
    int32_t vdec_chns;
    uint32_t vps_grp_w, vps_grp_h;  // 0: no VPS
    uint32_t tile_w, tile_h;
};

// With four channels the encoder and the VPS group have the size of the whole mosaic, two tiles
// each way: 2 x 960 by 2 x 540 on ZQB and 2 x 1920 by 2 x 1080 on ZQA.
const LayoutCase kLayouts[] = {
    {"one channel on ZQB", Chip::ZQB, 1, 3, 1920, 1080, 1, 0, 0, 0, 0},
    {"one channel on ZQA, no network", Chip::ZQA, 1, 0, 1920, 1080, 1, 0, 0, 0, 0},
    {"four channels on ZQB", Chip::ZQB, 4, 3, 1920, 1080, 4, 1920, 1080, 960, 540},
    {"four channels on ZQA", Chip::ZQA, 4, 2, 3840, 2160, 4, 3840, 2160, 1920, 1080},
};

using BoxLayout = BoxTest;

// Goes through parameters and init without starting any stream, then reads the module record that
// init left in the global box.
TEST_F(BoxLayout, EachChannelCountAndChipGetsItsPipeline) {
    for (const LayoutCase &c : kLayouts) {
        SCOPED_TRACE(c.name);
        configure(c.chns, c.alog_id, c.chip);
        // A failed ASSERT inside the lambda leaves only the lambda, so the pointer check after it
        // is what keeps the case from reading a missing record.
        std::string printed = printed_by([&] {
            ASSERT_EQ(zq_box_init_param(), 0);
            ASSERT_EQ(zq_box_init(), 0);
        });
        const zq_modules_info_t *m = g_zq_box.modules;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->m_enable, 1u);
        EXPECT_EQ(m->m_vin_enable, 0u);
        EXPECT_EQ(m->m_rgn_enable, 0u);
        ASSERT_EQ(m->m_venc_info.m_chn_num, 1);
        const kr_venc_chn_attr_t &venc = m->m_venc_info.m_chn_info[0].m_VencChnAttr;
        EXPECT_EQ(venc.u32PicWidth, c.venc_w);
        EXPECT_EQ(venc.u32PicHeight, c.venc_h);
        EXPECT_EQ(zq_venc_get_bitrate(&venc), 8192u);
        ASSERT_EQ(m->m_vdec_info.m_chn_num, c.vdec_chns);
        for (int32_t i = 0; i < c.vdec_chns; ++i) {
            const zq_vdec_chn_info_t &d = m->m_vdec_info.m_vdec_chn_info[i];
            EXPECT_EQ(d.m_vdec_chn_id, uint32_t(i));
            // H.264 codes blocks of 16 rows, so 1080 rows become 68 x 16 = 1088; with chroma that
            // is 3133440 bytes.
            EXPECT_EQ(d.m_chn_attr.u32StreamBufSize, 1920u * 1088 * 3 / 2) << "decoder pictures are 1920x1088";
            EXPECT_STREQ(d.m_stream_src, "../test_data/1080P_test.h264");
        }
        EXPECT_EQ(m->m_vot_enable, 1u);
        EXPECT_EQ(m->m_vps_enable, c.vps_grp_w ? 1u : 0u);
        if (c.vps_grp_w) {
            EXPECT_EQ(m->m_vps_grp_num, 1);
            EXPECT_EQ(m->m_vps_info[0].m_grp_attr.maxW, c.vps_grp_w);
            EXPECT_EQ(m->m_vps_info[0].m_grp_attr.maxH, c.vps_grp_h);
            // The tile output is channel id 2 although it is entry 0 of the list, so index and id
            // must not be mixed up.
            EXPECT_EQ(m->m_vps_info[0].m_chn_info[0].m_chn_id, 2u);
            EXPECT_EQ(m->m_vps_info[0].m_chn_info[0].m_chn_attr.width, c.tile_w);
            EXPECT_EQ(m->m_vps_info[0].m_chn_info[0].m_chn_attr.height, c.tile_h);
        }
        EXPECT_EQ(m->m_dlu_enable, c.alog_id ? 1u : 0u);
        EXPECT_EQ(m->m_alog_id, c.alog_id);
        EXPECT_EQ(m->m_pipeline_idx, 0);
        // Compared as two truth values, so a handle made without a network fails just like a
        // missing one.
        EXPECT_EQ(m->m_dlu_handle != nullptr, c.alog_id != 0);
        EXPECT_NE(printed.find("]zq_vdec_init_wrap ok!"), std::string::npos) << printed;
        // Each layout is taken down within its own round, since the next one runs init on the same
        // global box.
        printed_by([] { EXPECT_EQ(zq_box_uninit(), 0); });
    }
}

// Only init_param runs here. It has to refuse the count before init makes anything, so there is
// nothing to take down.
TEST_F(BoxLayout, UnsupportedChannelCountsAreRefused) {
    for (int32_t chns : {0, 2, 3, 8}) {
        configure(chns, 3);
        int32_t ret = 0;
        std::string printed = printed_by([&] { ret = zq_box_init_param(); });
        EXPECT_EQ(ret, -1) << chns;
        EXPECT_NE(printed.find("]" + std::to_string(chns) + "-channel is not supported!"), std::string::npos)
            << printed;
    }
}

// ---- init failures ------------------------------------------------------------

const std::vector<std::string> kUndoCalls = {"KR_VPS_DestroyGrp", "KR_VENC_DestroyChn", "KR_VDEC_DestroyChn",
                                             "KR_VOT_Disable",    "KR_VP_Exit",         "KR_VDEC_Module_Uninit",
                                             "KR_VENC_Module_Uninit"};

// A step of init made to fail, the message it must print and the clean-up calls that must follow.
struct InitFault {
    const char *what;
    const char *call;  // nullptr: the model files are missing
    // Calls let through before the one that fails: 2 for KR_VDEC_CreateChn lets two decoder
    // channels be made and fails the third.
    int32_t skip;
    const char *message;
    std::vector<std::string> undo;  // kUndoCalls after the failure, repeats folded
};

// The rows follow the steps of init, so the undo lists grow at the front. Where both modules were
// up, their uninits come last, decoder first. A failing encoder create is still followed by
// KR_VENC_DestroyChn, while a failing VPS group create has no KR_VPS_DestroyGrp; a new step needs
// its undo call in the lists of all later rows.
const InitFault kInitFaults[] = {
    {"decoder module", "KR_VDEC_Module_Init", 0, "]KR_VDEC_Module_Init failed", {}},
    {"encoder module", "KR_VENC_Module_Init", 0, "]KR_VENC_Module_Init failed", {"KR_VDEC_Module_Uninit"}},
    {"memory blocks", "KR_VP_Init", 0, "]kr_vp_init failed, ret:",
     {"KR_VDEC_Module_Uninit", "KR_VENC_Module_Uninit"}},
    {"display", "KR_VOT_EnableChn", 0, "]zq_vot_init failed,",
     {"KR_VOT_Disable", "KR_VP_Exit", "KR_VDEC_Module_Uninit", "KR_VENC_Module_Uninit"}},
    {"third decoder channel", "KR_VDEC_CreateChn", 2, "]zq_vdec_init_wrap failed,",
     {"KR_VDEC_DestroyChn", "KR_VOT_Disable", "KR_VP_Exit", "KR_VDEC_Module_Uninit", "KR_VENC_Module_Uninit"}},
    {"encoder", "KR_VENC_CreateChn", 0, "]zq_venc_init_wrap failed,",
     {"KR_VENC_DestroyChn", "KR_VDEC_DestroyChn", "KR_VOT_Disable", "KR_VP_Exit", "KR_VDEC_Module_Uninit",
      "KR_VENC_Module_Uninit"}},
    {"VPS group", "KR_VPS_CreateGrp", 0, "]zq_vps_init_wrap failed,",
     {"KR_VENC_DestroyChn", "KR_VDEC_DestroyChn", "KR_VOT_Disable", "KR_VP_Exit", "KR_VDEC_Module_Uninit",
      "KR_VENC_Module_Uninit"}},
    {"VPS channel", "KR_VPS_SetChnAttr", 0, "]zq_vps_init_wrap failed,",
     {"KR_VPS_DestroyGrp", "KR_VENC_DestroyChn", "KR_VDEC_DestroyChn", "KR_VOT_Disable", "KR_VP_Exit",
      "KR_VDEC_Module_Uninit", "KR_VENC_Module_Uninit"}},
    {"network", nullptr, 0, "]zq_dlu_predict_init failed",
     {"KR_VPS_DestroyGrp", "KR_VENC_DestroyChn", "KR_VDEC_DestroyChn", "KR_VOT_Disable", "KR_VP_Exit",
      "KR_VDEC_Module_Uninit", "KR_VENC_Module_Uninit"}},
};

// Only neighbouring repeats are merged: several KR_VDEC_DestroyChn in a row become one, but a name
// that comes back later stays and shows a wrong order.
std::vector<std::string> folded(std::vector<std::string> names) {
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Successful calls of each name.
std::map<std::string, int> successes() {
    // Calls that returned an error are left out, so a create that failed needs no matching
    // destroy. A name that never succeeded is absent, and looking it up with [] gives 0.
    std::map<std::string, int> out;
    for (const Call &c : journal())
        if (c.result == 0) out[c.name]++;
    return out;
}

using BoxInit = BoxTest;

// Checks the clean-up in two ways, by the order of the undo calls after the failure and by equal
// numbers of successful make and undo calls. Then it runs init again with the fault gone.
TEST_F(BoxInit, EachFailingStepUndoesEverythingBeforeItInReverse) {
    // Made and undone in pairs: after a failed init every pair is even.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"KR_VDEC_Module_Init", "KR_VDEC_Module_Uninit"}, {"KR_VENC_Module_Init", "KR_VENC_Module_Uninit"},
        {"KR_VP_Init", "KR_VP_Exit"},                     {"KR_VOT_Enable", "KR_VOT_Disable"},
        {"KR_VDEC_CreateChn", "KR_VDEC_DestroyChn"},      {"KR_VENC_CreateChn", "KR_VENC_DestroyChn"},
        {"KR_VPS_CreateGrp", "KR_VPS_DestroyGrp"},        {"KR_SYS_Alloc", "KR_SYS_Free"},
    };
    for (const InitFault &f : kInitFaults) {
        SCOPED_TRACE(f.what);
        zq_sim_reset();
        // The counts and the index of the failing call must cover this round only.
        zq_sim_journal_clear();
        // Four channels on ZQB with a network make init pass through every step of the table, the
        // VPS and the network included.
        configure(4, 3, Chip::ZQB);
        fs::path models = root_ / "model_zoom";
        fs::path hidden = root_ / "models_away";
        if (f.call) {
            zq_sim_fault_set(f.call, KR_ERR_NOMEM, f.skip, 1);
        } else {
            // The network step has no call to fail in the table, so its failure comes from moving
            // the model folder out of the way.
            fs::rename(models, hidden);
        }
        // The fault is already set here, so the parameters must be accepted without touching the
        // failing call.
        ASSERT_EQ(zq_box_init_param(), 0);
        int32_t ret = 0;
        std::string printed = printed_by([&] { ret = zq_box_init(); });
        EXPECT_EQ(ret, -1);
        EXPECT_NE(printed.find(f.message), std::string::npos) << printed;
        // Stays 0 for the missing models, where no call carries the injected error; the whole
        // journal is then searched for undo calls.
        int32_t failed_at = 0;
        const std::vector<Call> calls = journal();
        // The error code tells the injected failure from earlier calls of the same name, such as
        // the two decoder channels made before the third.
        for (size_t i = 0; i < calls.size(); ++i)
            if (f.call && calls[i].name == f.call && calls[i].result == KR_ERR_NOMEM) failed_at = int32_t(i);
        EXPECT_EQ(folded(journal_names_in(kUndoCalls, failed_at)), f.undo);
        std::map<std::string, int> ok = successes();
        // Folding hides how often an undo call ran; this count finds, for example, one of two
        // decoder channels left open.
        for (const auto &[made, undone] : pairs) EXPECT_EQ(ok[made], ok[undone]) << made << " / " << undone;

        // Nothing is left that would stand in the way of the next init.
        zq_sim_fault_clear_all();
        // The models must be back before the init below, which loads them.
        if (!f.call) fs::rename(hidden, models);
        printed_by([&] {
            // init_param is not called again, so the failed init must leave the parameters it was
            // given usable.
            EXPECT_EQ(zq_box_init(), 0);
            EXPECT_EQ(zq_box_uninit(), 0);
        });
    }
}

// ---- start and stop results -------------------------------------------------------

struct RunFault {
    const char *call;
    // True sets the fault only after a good start, and the result and message are then those of
    // stop.
    bool at_stop;
    int32_t result;
    const char *message;
};

// Start has a code of its own for each module, -3, -1 and -2. Stop returns -1 for both, so there
// only the message tells which one failed.
const RunFault kRunFaults[] = {
    {"KR_VPS_StartGrp", false, -3, "]zq_vps_start failed,"},
    {"KR_VDEC_StartRecvStream", false, -1, "]zq_vdec_start failed,"},
    {"KR_VENC_StartRecvFrame", false, -2, "]zq_venc_start failed,"},
    {"KR_VENC_StopRecvFrame", true, -1, "]zq_venc_stop failed,"},
    {"KR_VDEC_StopRecvStream", true, -1, "]zq_vdec_stop failed,"},
};

using BoxRun = BoxTest;

// Every round ends with a second stop and an uninit, because a half started or half stopped box
// must still come down completely.
TEST_F(BoxRun, StartAndStopFailuresReturnTheirCodes) {
    // Without the file the feeders end on their own, so the results don't depend on pictures
    // flowing.
    remove_clip();
    for (const RunFault &f : kRunFaults) {
        SCOPED_TRACE(f.call);
        configure(4, 0, Chip::ZQB);
        printed_by([&] {
            ASSERT_EQ(zq_box_init_param(), 0);
            ASSERT_EQ(zq_box_init(), 0);
        });
        // Set between init and start, so that only start can meet it; it fails one call and is
        // then used up.
        if (!f.at_stop) zq_sim_fault_set(f.call, KR_ERR_NOMEM, 0, 1);
        int32_t ret = 0;
        std::string printed = printed_by([&] { ret = zq_box_start(); });
        if (f.at_stop) {
            EXPECT_EQ(ret, 0);
            // Waits for start to succeed, otherwise the box would not be running when stop is
            // tested.
            zq_sim_fault_set(f.call, KR_ERR_NOMEM, 0, 1);
            printed = printed_by([&] { ret = zq_box_stop(); });
        }
        EXPECT_EQ(ret, f.result);
        EXPECT_NE(printed.find(f.message), std::string::npos) << printed;
        // Another stop (the page's next start sends one) and the uninit take
        // everything down, whatever failed before.
        printed_by([&] {
            // The result of this stop is left unchecked because it depends on how far the first
            // failure got; what has to be 0 is the uninit after it.
            zq_box_stop();
            ret = zq_box_uninit();
        });
        EXPECT_EQ(ret, 0);
        // A start or stop that gave up halfway must not make uninit skip a channel or group: as
        // many must be destroyed as were created.
        std::map<std::string, int> ok = successes();
        EXPECT_EQ(ok["KR_VDEC_CreateChn"], ok["KR_VDEC_DestroyChn"]);
        EXPECT_EQ(ok["KR_VENC_CreateChn"], ok["KR_VENC_DestroyChn"]);
        EXPECT_EQ(ok["KR_VPS_CreateGrp"], ok["KR_VPS_DestroyGrp"]);
        zq_sim_reset();
    }
}

// ---- parameters --------------------------------------------------------------

using BoxParams = BoxTest;

TEST_F(BoxParams, ChipTypeNamesEachVariant) {
    for (Chip chip : {Chip::ZQA, Chip::ZQB}) {
        configure(1, 0, chip);
        char text[16];
        // The filler shows where writing ends: three letters and the zero take bytes 0 to 3, and
        // byte 4 must still be an x.
        memset(text, 'x', sizeof(text));
        uint32_t length = sizeof(text);
        EXPECT_EQ(zq_box_param_get(CAMERA_PARAM_CHIP_TYPE, text, &length), 0);
        EXPECT_STREQ(text, chip == Chip::ZQB ? "ZQB" : "ZQA");
        EXPECT_EQ(text[4], 'x') << "four bytes written";
    }
}

TEST_F(BoxParams, EncoderInfoStatusBitrateAndRefusals) {
    printed_by([&] {
        ASSERT_EQ(zq_box_init_param(), 0);
        ASSERT_EQ(zq_box_init(), 0);
    });
    initialised_ = true;

    zq_venc_chn_info_param_t info;
    memset(&info, 0, sizeof(info));
    uint32_t length = sizeof(info);
    std::string printed = printed_by([&] { EXPECT_EQ(zq_box_param_get(CAMERA_PARAM_VENC_CHN_INFO, &info, &length), 0); });
    EXPECT_NE(printed.find("]param->channle: 0"), std::string::npos) << printed;
    EXPECT_EQ(info.status, 1u);
    EXPECT_EQ(info.type, uint32_t(KR_PT_H264));
    EXPECT_EQ(info.width, 1920u);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_EQ(info.bit_rate, 8192u);
    EXPECT_FLOAT_EQ(info.frame_rate, 30.0f);

    memset(&info, 0, sizeof(info));
    info.status = 7;
    info.channle = 3;
    printed_by([&] { EXPECT_NE(zq_box_param_get(CAMERA_PARAM_VENC_CHN_INFO, &info, &length), 0); });
    EXPECT_EQ(info.status, 0u) << "a channel that does not exist";

    uint32_t mask = 0;
    length = sizeof(mask);
    printed = printed_by([&] { EXPECT_EQ(zq_box_param_get(CAMERA_PARAM_VENC_CHNS_STATUS, &mask, &length), 0); });
    EXPECT_EQ(mask, 1u);
    EXPECT_NE(printed.find("]status: 1"), std::string::npos) << printed;

    const int32_t bitrate = 4096;
    EXPECT_EQ(zq_box_param_set(CAMERA_PARAM_BITRATE, &bitrate, sizeof(bitrate)), 0);
    kr_venc_chn_attr_t attr;
    ASSERT_EQ(zq_venc_get_chn_attr(0, &attr), 0);
    EXPECT_EQ(zq_venc_get_bitrate(&attr), 4096u);
    EXPECT_EQ(zq_box_param_set(CAMERA_PARAM_REQUEST_IDR, &bitrate, sizeof(bitrate)), -1)
        << "a key-frame request too short to name its channel";
    EXPECT_EQ(zq_box_param_set(CAMERA_PARAM_BITRATE, &bitrate, 2), 0) << "a short value is ignored";
    ASSERT_EQ(zq_venc_get_chn_attr(0, &attr), 0);
    EXPECT_EQ(zq_venc_get_bitrate(&attr), 4096u);

    // Unknown ids and buffers too small for the record are refused, untouched.
    uint8_t small[8];
    memset(small, 0xEE, sizeof(small));
    struct Refusal {
        camera_param_id id;
        uint32_t capacity;
    };
    for (const Refusal &r : {Refusal{CAMERA_PARAM_17, 8}, Refusal{CAMERA_PARAM_VENC_CHN_INFO, 8},
                             Refusal{CAMERA_PARAM_VENC_CHNS_STATUS, 2}, Refusal{CAMERA_PARAM_CHIP_TYPE, 3}}) {
        uint32_t capacity = r.capacity;
        printed_by([&] { EXPECT_EQ(zq_box_param_get(r.id, small, &capacity), -1) << r.id; });
        for (uint8_t b : small) EXPECT_EQ(b, 0xEE) << r.id;
    }
}

// ---- ring writer ----------------------------------------------------------------

using BoxRing = BoxTest;

// Calls the ring writer directly, without an init, and reads each packet back through a second
// handle opened by the ring's name.
TEST_F(BoxRing, PacketsReachTheRingOfTheirChannelWithTheirDescription) {
    struct Row {
        uint32_t index;
        int32_t type;
        uint32_t frame_type;
        // The name is made from the packet type and the channel index, and the reader can only
        // find the ring by exactly this text.
        const char *ring;  // nullptr: ignored
        uint32_t key;
    };
    // H.265 shares the h264 name. JPEG and MJPEG packets carry the key flag even when marked as
    // non-key, while for H.264 and H.265 the flag follows the frame type. Index 32 must be refused
    // with -1.
    const Row rows[] = {
        {0, KR_PT_H264, KR_VENC_FRAME_KEY, "name_h264_chn0", 1},
        {0, KR_PT_H264, KR_VENC_FRAME_NON_KEY, "name_h264_chn0", 0},
        {2, KR_PT_H264, KR_VENC_FRAME_NON_KEY, "name_h264_chn2", 0},
        {3, KR_PT_H265, KR_VENC_FRAME_NON_KEY, "name_h264_chn3", 0},
        {1, KR_PT_JPEG, KR_VENC_FRAME_NON_KEY, "name_jpeg_chn1", 1},
        {5, KR_PT_MJPEG, KR_VENC_FRAME_NON_KEY, "name_other_chn5", 1},
        {32, KR_PT_H264, KR_VENC_FRAME_KEY, nullptr, 0},
    };
    // With all ring slots null, the first push to a channel has to make its ring; the second row
    // then finds the ring of channel 0 already there.
    memset(static_cast<void *>(&g_zq_box), 0, sizeof(g_zq_box));
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.index) + " " + std::to_string(r.type));
        zq_venc_chn_info_t chn;
        memset(&chn, 0, sizeof(chn));
        ASSERT_EQ(venc_chn_param_init(&chn, r.index, 1280, 720, 25, 2048), 0);
        // Set after the parameter call, which fills the whole attribute; the other way round the
        // type could be overwritten.
        chn.m_VencChnAttr.enType = r.type;
        // 64 bytes in steps of 3 run from 0 to 189 without a repeat, so a shifted or cut copy
        // can't compare equal.
        uint8_t payload[64];
        for (size_t i = 0; i < sizeof(payload); ++i) payload[i] = uint8_t(i * 3);
        kr_venc_stream_t packet = {payload, sizeof(payload), 123456789ull, 42, r.frame_type, nullptr};
        if (!r.ring) {
            EXPECT_EQ(zq_box_push_stream(r.index, &chn.m_VencChnAttr, &packet), -1);
            continue;
        }
        // The first packet makes the ring; then a reader sees the next one.
        const uint32_t infos = r.type == KR_PT_H264 ? 25 : 30;
        printed_by([&] { zq_box_push_stream(r.index, &chn.m_VencChnAttr, &packet); });
        ASSERT_NE(g_zq_box.shm_streams[r.index], nullptr);
        shm_stream_t *reader = nullptr;
        printed_by([&] {
            reader = shm_stream_create("box_reader", r.ring, 10, infos, chn.m_VencChnAttr.u32BitStreamBufSize,
                                       SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
        });
        ASSERT_NE(reader, nullptr) << "no ring named " << r.ring;
        EXPECT_EQ(zq_box_push_stream(r.index, &chn.m_VencChnAttr, &packet), 0);
        shm_frame_info_t info;
        uint8_t *data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(shm_stream_get(reader, &info, &data, &length), 0);
        EXPECT_EQ(info.type, uint32_t(r.type));
        EXPECT_EQ(info.stream_flag, r.key);
        EXPECT_EQ(info.stream_word, 42u);
        EXPECT_EQ(info.length, sizeof(payload));
        EXPECT_EQ(info.pts, 123456789ull);
        EXPECT_EQ(info.frame_rate, r.type == KR_PT_H264 ? 25u : 0u);
        EXPECT_EQ(info.width, 1280u);
        EXPECT_EQ(info.height, 720u);
        // The time is taken when the packet is pushed, so only its being set can be checked.
        EXPECT_GT(info.time, 0u);
        ASSERT_EQ(length, sizeof(payload));
        EXPECT_EQ(memcmp(data, payload, length), 0);
        printed_by([&] { shm_stream_destory(reader); });
    }
    // Nothing but rings exists at this point, so uninit must also cope with a box that never went
    // through init.
    printed_by([] { EXPECT_EQ(zq_box_uninit(), 0); });
    for (shm_stream_t *ring : g_zq_box.shm_streams) EXPECT_EQ(ring, nullptr) << "uninit destroys every ring";
}

// ---- quadrant copy --------------------------------------------------------------

struct CopyCase {
    const char *name;
    uint32_t mosaic_w, mosaic_h;
    // The stride is the distance between rows in bytes and may exceed the width: 704 for 640
    // pixels leaves 64 bytes that must not be copied.
    uint32_t src_w, src_h, src_stride;
};

// The first case loses the 8 rows beyond 1080, the second fits exactly, the third leaves part of
// the quadrant untouched, and the last is cut to 32x16.
const CopyCase kCopies[] = {
    {"decoded 1920x1088 into a 3840x2160 mosaic", 3840, 2160, 1920, 1088, 1920},
    {"960x540 tiles into a 1920x1080 mosaic", 1920, 1080, 960, 540, 960},
    {"a tile smaller than its quadrant, padded rows", 1920, 1080, 640, 360, 704},
    {"a tile wider and taller than the whole mosaic", 64, 32, 100, 50, 128},
};

// Builds the expected buffer separately, with clipping to the quadrant, and compares it whole with
// what memcpy_4in1 wrote.
TEST(BoxQuadrantCopy, EveryWriteStaysInsideItsQuadrant) {
    // Margin in front of and behind the mosaic, in which a write that runs over its ends shows up
    // instead of hitting other memory.
    constexpr size_t kGuard = 4096;
    for (const CopyCase &c : kCopies) {
        for (uint32_t q = 0; q < 4; ++q) {
            SCOPED_TRACE(std::string(c.name) + ", quadrant " + std::to_string(q));
            const size_t luma = size_t(c.mosaic_w) * c.mosaic_h;
            std::vector<uint8_t> mosaic(kGuard + luma * 3 / 2 + kGuard, 0x11);
            uint8_t *y = mosaic.data() + kGuard;
            uint8_t *uv = y + luma;
            std::vector<uint8_t> src(size_t(c.src_stride) * c.src_h * 3 / 2);
            // The values run from 32 to 231 and so never equal the 0x11 filler; a byte that was
            // wrongly left alone or wrongly written can't go unnoticed.
            for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(0x20 + (i * 7 + i / c.src_stride) % 200);
            kr_image_buf_t image;
            memset(&image, 0, sizeof(image));
            image.addr.width = uint16_t(c.src_w);
            image.addr.height = uint16_t(c.src_h);
            image.addr.stride = uint16_t(c.src_stride);
            image.addr.vir_addr[0] = src.data();
            // The interleaved chroma starts after all luma rows at the full stride, padding
            // included.
            image.addr.vir_addr[1] = src.data() + size_t(c.src_stride) * c.src_h;

            memcpy_4in1(y, uv, c.mosaic_w, c.mosaic_h, &image, q);

            std::vector<uint8_t> expected(mosaic.size(), 0x11);
            const uint32_t qw = c.mosaic_w / 2, qh = c.mosaic_h / 2;
            // A source larger than the quadrant is cut, not scaled: 100x50 into a 64x32 mosaic
            // keeps 32 columns and 16 rows.
            const uint32_t cols = std::min(c.src_w, qw), rows = std::min(c.src_h, qh);
            const size_t x0 = (q & 1) ? qw : 0, y0 = (q & 2) ? qh : 0;
            for (uint32_t r = 0; r < rows; ++r)
                memcpy(expected.data() + kGuard + (y0 + r) * c.mosaic_w + x0, src.data() + size_t(r) * c.src_stride,
                       cols);
            // Chroma has half the rows but full-width rows, because each pair of bytes serves two
            // pixels. So y0 is halved and x0 is not: quadrant 3 of 1920x1080 starts at chroma row
            // 270, byte 960.
            for (uint32_t r = 0; r < rows / 2; ++r)
                memcpy(expected.data() + kGuard + luma + (y0 / 2 + r) * c.mosaic_w + x0,
                       image.addr.vir_addr[1] + size_t(r) * c.src_stride, cols);
            // The comparison takes in the guards and the other three quadrants, so a single byte
            // written outside fails it.
            EXPECT_TRUE(mosaic == expected);
        }
    }
}

}  // namespace
}  // namespace box_test
