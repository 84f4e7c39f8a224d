// The IPC camera on the board simulator: its pipeline records, the streams in
// its rings, the network results, the dumps, the parameters and its restarts.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "cJSON.h"
#include "ipc_fixture.h"
#include "zq_vot.h"

using namespace ipc_test;

namespace {

// ---- pipeline records ----

struct RecordCase {
    const char *name;
    std::vector<PipelineCfg> pipelines;
    int32_t disp_dev;
    // per pipeline: VPS group, VPS channel ids of the enabled entries, encoder channel, vin_vps_mode
    std::vector<uint32_t> groups;
    std::vector<std::vector<uint32_t>> vps_chns;
    std::vector<uint32_t> venc_chns;
    std::vector<uint32_t> vin_vps_modes;
    uint32_t vot_enable;
    uint32_t display_chn_w, display_chn_h;  // VPS channel 3 of record 0 when it exists
};

class Records : public IpcTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(Records, FollowTheSensorsAndThePipelineCount)
{
    const RecordCase &c = GetParam();
    if (c.pipelines.size() == 2) {
        use_board("two_sensors");
    }
    configure(c.pipelines, c.disp_dev);
    int32_t ret = -1;
    quiet([&] { ret = zq_ipc_init_param(); });
    ASSERT_EQ(ret, 0);
    for (size_t k = 0; k < 4; k++) {
        const zq_modules_info_t &info = g_zq_modules_info[k];
        SCOPED_TRACE("record " + std::to_string(k));
        if (k >= c.pipelines.size()) {
            EXPECT_EQ(info.m_enable, 0u);
            continue;
        }
        EXPECT_EQ(info.m_enable, 1u);
        EXPECT_EQ(info.m_vps_info[0].m_vps_grp_id, c.groups[k]);
        std::vector<uint32_t> chns;
        for (int32_t i = 0; i < info.m_vps_info[0].m_chn_num; i++) {
            if (info.m_vps_info[0].m_chn_info[i].m_enable) {
                chns.push_back(info.m_vps_info[0].m_chn_info[i].m_chn_id);
            }
        }
        EXPECT_EQ(chns, c.vps_chns[k]);
        ASSERT_EQ(info.m_venc_info.m_chn_num, 1);
        const zq_venc_chn_info_t &venc = info.m_venc_info.m_chn_info[0];
        EXPECT_EQ(venc.m_venc_chn_id, c.venc_chns[k]);
        EXPECT_EQ(venc.m_vps_grp_id, c.groups[k]) << "the encoder is fed by its own group";
        EXPECT_EQ(venc.m_vps_chn_id, 2u);
        EXPECT_EQ(venc.m_VencChnAttr.enType, KR_PT_H264);
        EXPECT_EQ(info.m_vin_info.vin_vps_mode, c.vin_vps_modes[k]);
        EXPECT_EQ(info.m_rgn_enable, 1u);
        EXPECT_EQ(info.m_rgn_info.m_rgn_handle, (uint32_t)k);
        EXPECT_EQ(info.m_dlu_enable, c.pipelines[k].alog_id != 0 ? 1u : 0u);
        EXPECT_EQ(info.m_pipeline_idx, c.pipelines[k].alog_id != 0 ? (int32_t)k : 0);
    }
    EXPECT_EQ(g_zq_modules_info[0].m_vot_enable, c.vot_enable);
    if (c.vot_enable) {
        const kr_vps_chn_attr_t &a = g_zq_modules_info[0].m_vps_info[0].m_chn_info[2].m_chn_attr;
        EXPECT_EQ(a.width, c.display_chn_w);
        EXPECT_EQ(a.height, c.display_chn_h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ipc, Records,
    ::testing::Values(
        RecordCase{"f37", {{"F37", 4096, 2}}, 0, {0}, {{2, 1, 3}}, {0}, {3}, 1, 1920, 1080},
        // The portrait panel (a 736x1280 layer): the display thread rotates channel 3, so it is made on its side.
        RecordCase{"f37_panel", {{"F37", 4096, 0}}, 1, {0}, {{2, 1, 3}}, {0}, {3}, 1, 1280, 736},
        RecordCase{"sc031gs", {{"SC031GS", 1024, 2}}, 0, {0}, {{2}}, {0}, {0}, 0, 0, 0},
        RecordCase{"two_sensors", {{"GC4663", 4096, 4}, {"F37", 2048, 0}}, 0, {0, 1}, {{2, 1}, {2, 1}}, {0, 1},
                   {2, 2}, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IpcTest, SensorNamesMatchExactlyAndThePipelineCountIsBounded)
{
    struct Case {
        std::vector<PipelineCfg> pipelines;
        int32_t pipeline_num;
        const char *message;
    };
    const Case cases[] = {
        {{{"imx415", 4096, 0}}, 1, "sensor name not found(imx415)"},
        {{{"F37", 4096, 0}, {"f37", 4096, 0}}, 2, "sensor name not found(f37)"},
        {{{"F37", 4096, 0}}, 3, "pipeline_num 3 not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        configure(c.pipelines);
        g_zq_config.ipc_solution.pipeline_num = c.pipeline_num;
        int32_t ret = 0;
        const std::string printed = quiet([&] { ret = zq_ipc_init_param(); });
        EXPECT_EQ(ret, -1);
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    }
}

// ---- undo paths ----

// A hardware object of the solution: the successful call that makes it and the one that removes
// it. Objects of a pipeline are owned by the id in argument `owner_arg` (the pipeline's device,
// group or channel); shared ones (owner_arg -1) must outlive every pipeline's.
struct Block {
    const char *what;
    const char *create;
    const char *destroy;
    int64_t arg0;         // -1: any first argument
    int64_t except_arg0;  // -1: none
    int32_t owner_arg;
};

const Block kBlocks[] = {
    {"display", "KR_VOT_Enable", "KR_VOT_Disable", -1, -1, -1},
    {"encoder module", "KR_VENC_Module_Init", "KR_VENC_Module_Uninit", -1, -1, -1},
    {"JPEG channel", "KR_VENC_CreateChn", "KR_VENC_DestroyChn", ZQ_VENC_JPEG_CHN, -1, -1},
    {"sensor", "KR_MIPI_InitSensor", "KR_MIPI_DeinitSensor", -1, -1, 0},
    {"sensor pipe", "KR_VIN_CreatePipe", "KR_VIN_DestroyPipe", -1, -1, 0},
    {"VPS group", "KR_VPS_CreateGrp", "KR_VPS_DestroyGrp", -1, -1, 0},
    {"encoder channel", "KR_VENC_CreateChn", "KR_VENC_DestroyChn", -1, ZQ_VENC_JPEG_CHN, 0},
    {"VIN to VPS binding", "KR_SYS_Bind", "KR_SYS_UnBind", KR_ID_VIN, -1, 1},
    {"VPS to encoder binding", "KR_SYS_Bind", "KR_SYS_UnBind", KR_ID_VPS, -1, 1},
    {"region", "KR_RGN_Create", "KR_RGN_Destroy", -1, -1, 0},
};

// Replays the journal: every removal must take away the object its owner made last (the sensor
// and its pipe count as one level, since the sensor wrapper orders them itself), and shared
// objects go after every pipeline's. Empty when that holds and nothing is left, otherwise what
// went wrong.
std::string reverse_order_faults()
{
    std::map<int64_t, std::vector<const Block *>> made;  // by owner; -1 shared
    std::string faults;
    const int32_t n = zq_sim_journal_count();
    for (int32_t i = 0; i < n; i++) {
        zq_sim_call_t call;
        zq_sim_journal_get(i, &call);
        if (call.result != 0) {
            continue;
        }
        for (const Block &b : kBlocks) {
            if ((b.arg0 >= 0 && call.args[0] != b.arg0) || (b.except_arg0 >= 0 && call.args[0] == b.except_arg0)) {
                continue;
            }
            const int64_t owner = b.owner_arg < 0 ? -1 : call.args[b.owner_arg];
            std::vector<const Block *> &stack = made[owner];
            const std::string who = owner < 0 ? "" : " of " + std::to_string(owner);
            if (strcmp(call.name, b.create) == 0) {
                stack.push_back(&b);
                continue;
            }
            if (strcmp(call.name, b.destroy) != 0) {
                continue;
            }
            if (owner < 0) {
                for (const auto &[k, other] : made) {
                    if (k >= 0 && !other.empty()) {
                        faults += std::string(b.what) + " removed before " + other.back()->what + " of " +
                                  std::to_string(k) + "; ";
                    }
                }
            }
            const bool sensor_pair = stack.size() >= 2 && strcmp(b.what, "sensor") == 0 &&
                                     strcmp(stack.back()->what, "sensor pipe") == 0;
            auto found = std::find(stack.rbegin(), stack.rend(), &b);
            if (found == stack.rend()) {
                faults += std::string(b.what) + who + " removed but not made; ";
                continue;
            }
            if (found != stack.rbegin() && !sensor_pair) {
                faults += std::string(b.what) + who + " removed while " + stack.back()->what + " was the last made; ";
            }
            stack.erase(std::next(found).base());
        }
    }
    for (const auto &[owner, stack] : made) {
        for (const Block *b : stack) {
            faults += std::string(b->what) + (owner < 0 ? "" : " of " + std::to_string(owner)) + " left behind; ";
        }
    }
    return faults;
}

bool failed_in_journal(const char *name)
{
    for (int32_t i = zq_sim_journal_find(name, 0); i >= 0; i = zq_sim_journal_find(name, i + 1)) {
        zq_sim_call_t call;
        zq_sim_journal_get(i, &call);
        if (call.result == KR_ERR_BUSY) {
            return true;
        }
    }
    return false;
}

struct UndoCase {
    const char *name;
    const char *fault;  // null: the network's model file is missing
    int32_t skip;
    bool two_sensors;
};

class InitUndo : public IpcTest, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(InitUndo, FailureLeavesNothingBehindRemovedInReverseOrder)
{
    const UndoCase &c = GetParam();
    if (c.two_sensors) {
        use_board("two_sensors");
        configure({{"GC4663", 4096, 2}, {"F37", 2048, 2}});
    } else {
        configure({{"F37", 4096, 2}});
    }
    if (c.fault) {
        zq_sim_fault_set(c.fault, KR_ERR_BUSY, c.skip, 1);
    } else {
        fs::remove(root_ / "model_zoom" / "yolov5_672x672_nv12.bin");
    }
    zq_sim_journal_clear();
    int32_t ret = 0;
    quiet([&] {
        ASSERT_EQ(zq_ipc_init_param(), 0);
        ret = zq_ipc_init();
    });
    EXPECT_EQ(ret, -1);
    if (c.fault) {
        EXPECT_TRUE(failed_in_journal(c.fault)) << c.fault << " was not reached";
    }
    EXPECT_EQ(reverse_order_faults(), "");

    // Nothing that stayed would let the same init succeed now.
    zq_sim_fault_clear_all();
    for (const auto &entry : fs::directory_iterator(fs::path(PELMORA_BINARY_DIR) / "model_zoom")) {
        fs::copy(entry.path(), root_ / "model_zoom" / entry.path().filename(), fs::copy_options::skip_existing);
    }
    zq_sim_journal_clear();
    ASSERT_TRUE(init());
    uninit();
    EXPECT_EQ(reverse_order_faults(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ipc, InitUndo,
    ::testing::Values(UndoCase{"display", "KR_VOT_Enable", 0, false},
                      UndoCase{"encoder_module", "KR_VENC_Module_Init", 0, false},
                      UndoCase{"jpeg_channel", "KR_VENC_StartRecvFrame", 0, false},
                      UndoCase{"sensor_input", "KR_VIN_CreatePipe", 0, false},
                      UndoCase{"vps", "KR_VPS_CreateGrp", 0, false},
                      UndoCase{"encoder", "KR_VENC_CreateChn", 1, false},
                      UndoCase{"vin_vps_binding", "KR_SYS_Bind", 0, false},
                      UndoCase{"vps_venc_binding", "KR_SYS_Bind", 1, false},
                      UndoCase{"region", "KR_RGN_Create", 0, false},
                      UndoCase{"network", nullptr, 0, false},
                      UndoCase{"second_pipeline_vps", "KR_VPS_CreateGrp", 1, true},
                      UndoCase{"second_pipeline_region", "KR_RGN_AttachToChn", 1, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IpcTest, UndoGoesOnPastAStepThatFails)
{
    zq_sim_fault_set("KR_RGN_Create", KR_ERR_BUSY, 0, 1);
    zq_sim_fault_set("KR_SYS_UnBind", KR_ERR_BUSY, 0, 1);  // the encoder's binding stays
    zq_sim_journal_clear();
    int32_t ret = 0;
    quiet([&] {
        ASSERT_EQ(zq_ipc_init_param(), 0);
        ret = zq_ipc_init();
    });
    EXPECT_EQ(ret, -1);
    for (const char *name : {"KR_VENC_DestroyChn", "KR_VPS_DestroyGrp", "KR_VIN_DestroyPipe", "KR_MIPI_DeinitSensor",
                             "KR_VENC_Module_Uninit", "KR_VOT_Disable"}) {
        EXPECT_GE(zq_sim_journal_count_of(name), 1) << name << " was not undone after the failing unbind";
    }
    EXPECT_EQ(zq_sim_journal_count_of("KR_SYS_UnBind"), 2) << "both bindings were undone";
}

TEST_F(IpcTest, StartAndStopFailuresReturnTheirCodes)
{
    struct Case {
        const char *fault;
        bool at_stop;
        int32_t code;
    };
    const Case cases[] = {
        {"KR_VPS_StartGrp", false, ZQ_IPC_ERR_VPS_START},
        {"KR_VIN_StartPipe", false, ZQ_IPC_ERR_VIN_START},
        {"KR_VENC_StartRecvFrame", false, ZQ_IPC_ERR_VENC_START},
        {"KR_VENC_StopRecvFrame", true, ZQ_IPC_ERR_VENC_STOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(init());
        zq_sim_fault_set(c.fault, KR_ERR_BUSY, 0, 1);
        int32_t start = 0, stop = 0;
        quiet([&] {
            start = zq_ipc_start();
            stop = zq_ipc_stop();
        });
        EXPECT_EQ(c.at_stop ? stop : start, c.code);
        zq_sim_fault_clear_all();
        // What the failure left running goes with uninit.
        uninit();
        zq_sim_journal_clear();
        ASSERT_TRUE(init_and_start());
        stop_and_uninit();
        EXPECT_EQ(reverse_order_faults(), "");
    }
}

}  // namespace
