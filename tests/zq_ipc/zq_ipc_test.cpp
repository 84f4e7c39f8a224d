// The IPC camera on the board simulator: its pipeline records, the streams in
// its rings, the network results, the dumps, the parameters and its restarts.
#include <dirent.h>

#include <math.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "../rtsp_server/rtsp_test_client.h"
#include "cJSON.h"
#include "ipc_fixture.h"
#include "../common/ring_key_frame.h"
#include "rtsp_server_handle.h"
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
    // Compared as an ordered list: {2, 1, 3} means the first entry is channel 2, the second
    // channel 1 and the third channel 3.
    std::vector<std::vector<uint32_t>> vps_chns;
    std::vector<uint32_t> venc_chns;
    std::vector<uint32_t> vin_vps_modes;
    // Expected in record 0 alone. When it is 0 the display size below is not looked at.
    uint32_t vot_enable;
    uint32_t display_chn_w, display_chn_h;  // VPS channel 3 of record 0 when it exists
};

class Records : public IpcTest, public ::testing::WithParamInterface<RecordCase> {};

// Runs init_param alone and reads the records it fills in, so the derivation is tested without
// creating any of the hardware objects that init makes.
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
        // Records past the configured pipelines must be switched off. With one pipeline that is
        // records 1 to 3, with two it is records 2 and 3.
        if (k >= c.pipelines.size()) {
            EXPECT_EQ(info.m_enable, 0u);
            continue;
        }
        EXPECT_EQ(info.m_enable, 1u);
        EXPECT_EQ(info.m_vps_info[0].m_vps_grp_id, c.groups[k]);
        std::vector<uint32_t> chns;
        for (int32_t i = 0; i < info.m_vps_info[0].m_chn_num; i++) {
            // An entry can be present but disabled, so m_chn_num alone does not tell which
            // channels will exist.
            if (info.m_vps_info[0].m_chn_info[i].m_enable) {
                chns.push_back(info.m_vps_info[0].m_chn_info[i].m_chn_id);
            }
        }
        EXPECT_EQ(chns, c.vps_chns[k]);
        ASSERT_EQ(info.m_venc_info.m_chn_num, 1);
        const zq_venc_chn_info_t &venc = info.m_venc_info.m_chn_info[0];
        EXPECT_EQ(venc.m_venc_chn_id, c.venc_chns[k]);
        EXPECT_EQ(venc.m_vps_grp_id, c.groups[k]) << "the encoder is fed by its own group";
        // Channel 2 feeds the encoder for every sensor in the table, which is why it appears in
        // each expected channel list.
        EXPECT_EQ(venc.m_vps_chn_id, 2u);
        EXPECT_EQ(venc.m_VencChnAttr.enType, KR_PT_H264);
        EXPECT_EQ(info.m_vin_info.vin_vps_mode, c.vin_vps_modes[k]);
        EXPECT_EQ(info.m_rgn_enable, 1u);
        EXPECT_EQ(info.m_rgn_info.m_rgn_handle, (uint32_t)k);
        EXPECT_EQ(info.m_dlu_enable, c.pipelines[k].alog_id != 0 ? 1u : 0u);
        // The index is filled in only along with a network. In the two_sensors case record 0 has
        // network 4 and index 0, while record 1 has no network and so expects 0 rather than 1.
        EXPECT_EQ(info.m_pipeline_idx, c.pipelines[k].alog_id != 0 ? (int32_t)k : 0);
    }
    EXPECT_EQ(g_zq_modules_info[0].m_vot_enable, c.vot_enable);
    if (c.vot_enable) {
        // Index 2 is the third entry, the one that carries channel id 3 in the cases with a
        // display.
        const kr_vps_chn_attr_t &a = g_zq_modules_info[0].m_vps_info[0].m_chn_info[2].m_chn_attr;
        EXPECT_EQ(a.width, c.display_chn_w);
        EXPECT_EQ(a.height, c.display_chn_h);
    }
}

// A display and its channel 3 are expected only for a single F37. The SC031GS gets channel 2 alone
// although network 2 is configured, and with two sensors neither record has a channel for the
// display. The last argument turns the case name into the test name, so names must be unique and
// made of letters, digits and underscores.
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
    // The second case has a valid first pipeline, so the name check must reach the second one, and
    // it differs from the known name only in the case of a letter. The third has a valid sensor
    // and is refused for its count alone.
    const Case cases[] = {
        {{{"imx415", 4096, 0}}, 1, "sensor name not found(imx415)"},
        {{{"F37", 4096, 0}, {"f37", 4096, 0}}, 2, "sensor name not found(f37)"},
        {{{"F37", 4096, 0}}, 3, "pipeline_num 3 not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        configure(c.pipelines);
        // Written after configure(), which has just stored the size of the list: the third case
        // goes from 1 to 3 here.
        g_zq_config.ipc_solution.pipeline_num = c.pipeline_num;
        int32_t ret = 0;
        // The reason for a refusal is printed to standard output, so the captured text shows that
        // the call failed for the expected cause and not for some other one.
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
    // Tells rows with the same call apart by its first argument. KR_SYS_Bind from KR_ID_VIN is the
    // sensor's binding, the same call from KR_ID_VPS the encoder's.
    int64_t arg0;         // -1: any first argument
    // Keeps the pipeline encoder row from also matching the JPEG channel, which is made with the
    // same call but is shared.
    int64_t except_arg0;  // -1: none
    // For the bindings the id is in argument 1, because argument 0 names the module.
    int32_t owner_arg;
};

// The rows' addresses serve as the identity of an object kind in the replay, and a call has to
// match one row at most. A new row that reuses a call name needs arg0 or except_arg0 to keep that
// so. Owners work because a pipeline's ids share one number: pipeline 1 has VPS group 1 and
// encoder channel 1, so its objects land on one stack.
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
    // One stack per owner, the latest object at the back. Pipelines are kept apart so that the
    // order is judged within each of them and not between them.
    std::map<int64_t, std::vector<const Block *>> made;  // by owner; -1 shared
    std::string faults;
    const int32_t n = zq_sim_journal_count();
    for (int32_t i = 0; i < n; i++) {
        zq_sim_call_t call;
        zq_sim_journal_get(i, &call);
        // A failed create made nothing and a failed removal took nothing away. An object whose
        // removal failed therefore stays on its stack and is reported at the end as left behind.
        if (call.result != 0) {
            continue;
        }
        for (const Block &b : kBlocks) {
            if ((b.arg0 >= 0 && call.args[0] != b.arg0) || (b.except_arg0 >= 0 && call.args[0] == b.except_arg0)) {
                continue;
            }
            const int64_t owner = b.owner_arg < 0 ? -1 : call.args[b.owner_arg];
            // This can add an empty stack for a call the row does not name; the checks below pass
            // over empty stacks. References into a map stay valid when other owners are added.
            std::vector<const Block *> &stack = made[owner];
            const std::string who = owner < 0 ? "" : " of " + std::to_string(owner);
            if (strcmp(call.name, b.create) == 0) {
                stack.push_back(&b);
                continue;
            }
            if (strcmp(call.name, b.destroy) != 0) {
                continue;
            }
            // A shared object may go only when no pipeline has anything left. If KR_VOT_Disable
            // succeeds while the region of pipeline 0 still stands, the text gets "display removed
            // before region of 0; ".
            if (owner < 0) {
                for (const auto &[k, other] : made) {
                    if (k >= 0 && !other.empty()) {
                        faults += std::string(b.what) + " removed before " + other.back()->what + " of " +
                                  std::to_string(k) + "; ";
                    }
                }
            }
            // Allows the sensor to go just before its pipe. With the stack sensor, sensor pipe,
            // either may be removed first; with a VPS group above them the last entry is the
            // group, so removing the sensor is still reported.
            const bool sensor_pair = stack.size() >= 2 && strcmp(b.what, "sensor") == 0 &&
                                     strcmp(stack.back()->what, "sensor pipe") == 0;
            // Searching from the back finds the latest object of this kind, should the same owner
            // have made several.
            auto found = std::find(stack.rbegin(), stack.rend(), &b);
            if (found == stack.rend()) {
                faults += std::string(b.what) + who + " removed but not made; ";
                continue;
            }
            if (found != stack.rbegin() && !sensor_pair) {
                faults += std::string(b.what) + who + " removed while " + stack.back()->what + " was the last made; ";
            }
            // Erase needs a forward iterator to the same element, and the base of a reverse
            // iterator lies one past it. For index 1 of three entries, next() moves to index 0 and
            // its base is index 1 again. The entry goes even after a fault, so one wrong step is
            // not also counted as left behind.
            stack.erase(std::next(found).base());
        }
    }
    // Whatever is still on a stack was made successfully and not removed successfully.
    for (const auto &[owner, stack] : made) {
        for (const Block *b : stack) {
            faults += std::string(b->what) + (owner < 0 ? "" : " of " + std::to_string(owner)) + " left behind; ";
        }
    }
    return faults;
}

// Looks for the code that the tests inject, not for just any failure, so it tells whether the
// planned fault was really met. The search resumes after the last hit and ends when the index
// turns negative.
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
    // Calls of that name that still succeed before the fault strikes. KR_VENC_CreateChn with 1
    // lets the JPEG channel through and fails the pipeline's encoder channel; KR_SYS_Bind with 1
    // fails the binding from VPS to the encoder.
    int32_t skip;
    bool two_sensors;
};

class InitUndo : public IpcTest, public ::testing::WithParamInterface<UndoCase> {};

// Two rounds: an init broken at one chosen step, then a clean init and uninit on the same
// simulator. The journal is judged separately for each round.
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
        // The fault strikes once, so the calls made while undoing are not hit by it.
        zq_sim_fault_set(c.fault, KR_ERR_BUSY, c.skip, 1);
    } else {
        // Network 2 loads this model. The file is deleted from the case's own run folder, so the
        // build folder still has it for the second round.
        fs::remove(root_ / "model_zoom" / "yolov5_672x672_nv12.bin");
    }
    // From here the journal holds the failing init alone, which the balance of made and removed
    // objects depends on.
    zq_sim_journal_clear();
    EXPECT_EQ(failing_init(), -1);
    if (c.fault) {
        // Without this check an init that failed earlier, for another reason, would pass as well.
        EXPECT_TRUE(failed_in_journal(c.fault)) << c.fault << " was not reached";
    }
    EXPECT_EQ(reverse_order_faults(), "");

    // Nothing that stayed would let the same init succeed now.
    zq_sim_fault_clear_all();
    for (const auto &entry : fs::directory_iterator(fs::path(PELMORA_BINARY_DIR) / "model_zoom")) {
        // Puts the deleted model back; files that are still there are left as they are.
        fs::copy(entry.path(), root_ / "model_zoom" / entry.path().filename(), fs::copy_options::skip_existing);
    }
    zq_sim_journal_clear();
    // An object left over from the first round, such as a group or channel with the same id, could
    // make this init fail even if the journal had looked balanced.
    ASSERT_TRUE(init());
    uninit();
    EXPECT_EQ(reverse_order_faults(), "");
}

// The skip counts follow the order in which init makes its objects, so a change to that order can
// move a fault to another step. With two sensors, a skip of 1 lets the first pipeline's call pass
// and hits the second one's.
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
    // The first fault makes init fail at the region, when both bindings already exist. The second
    // then breaks the first step of the undo, so all that follows has to run in spite of it.
    zq_sim_fault_set("KR_RGN_Create", KR_ERR_BUSY, 0, 1);
    zq_sim_fault_set("KR_SYS_UnBind", KR_ERR_BUSY, 0, 1);  // the encoder's binding stays
    zq_sim_journal_clear();
    EXPECT_EQ(failing_init(), -1);
    for (const char *name : {"KR_VENC_DestroyChn", "KR_VPS_DestroyGrp", "KR_VIN_DestroyPipe", "KR_MIPI_DeinitSensor",
                             "KR_VENC_Module_Uninit", "KR_VOT_Disable"}) {
        EXPECT_GE(zq_sim_journal_count_of(name), 1) << name << " was not undone after the failing unbind";
    }
    // The journal also counts the call that failed: one for the encoder's binding and one for the
    // sensor's. The balance is not checked here, since one binding is meant to stay.
    EXPECT_EQ(zq_sim_journal_count_of("KR_SYS_UnBind"), 2) << "both bindings were undone";
}

TEST_F(IpcTest, StartAndStopFailuresReturnTheirCodes)
{
    struct Case {
        const char *fault;
        // Says which of the two results is compared: false for a fault met by start, true for one
        // met by stop.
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
        // Set after init, because init itself calls KR_VENC_StartRecvFrame for the JPEG channel
        // and would use up the fault.
        zq_sim_fault_set(c.fault, KR_ERR_BUSY, 0, 1);
        int32_t start = 0, stop = 0;
        quiet([&] {
            start = zq_ipc_start();
            // Stop runs even when start has failed, so the cases also cover stopping a solution
            // that came up halfway.
            stop = zq_ipc_stop();
        });
        EXPECT_EQ(c.at_stop ? stop : start, c.code);
        zq_sim_fault_clear_all();
        // What the failure left running goes with uninit.
        uninit();
        // A full clean cycle follows each fault, and its journal has to balance by itself.
        zq_sim_journal_clear();
        ASSERT_TRUE(init_and_start());
        stop_and_uninit();
        EXPECT_EQ(reverse_order_faults(), "");
    }
}

// ---- streams ----

// Threads of this process whose name begins with prefix.
int count_threads(const char *prefix)
{
    int n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // rfind with position 0 matches at the beginning only. Linux keeps 15 characters of a
        // thread name, so a longer prefix would find nothing; "send_yuv_to_vot" and
        // "zq_venc_get_str" have exactly 15. A name that could not be read is empty and does not
        // count.
        n += name.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

int count_entries(const char *dir)
{
    int n = 0;
    // The entries "." and ".." are not delivered. For /proc/self/fd the iterator's own descriptor
    // is counted in every reading, so it cancels out when two counts are compared.
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) {
        n++;
    }
    return n;
}

struct StreamCase {
    const char *name;
    std::vector<PipelineCfg> pipelines;
    const char *board;
    // The index is the encoder channel, and the number of entries decides how many rings are read.
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // per encoder channel
    bool display;
};

class Streams : public IpcTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, EachSensorPlaysFromItsRingAndOnlyOneSensorFeedsTheDisplay)
{
    const StreamCase &c = GetParam();
    use_board(c.board);
    configure(c.pipelines);
    // Cleared before init, so the later check that KR_VOT_Enable was not called covers the whole
    // start.
    zq_sim_journal_clear();
    ASSERT_TRUE(init_and_start());
    for (uint32_t chn = 0; chn < c.sizes.size(); chn++) {
        SCOPED_TRACE("channel " + std::to_string(chn));
        RingReader reader(chn);
        ASSERT_TRUE(reader.attached());
        std::vector<RingFrame> frames = reader.read_from_key(30);
        ASSERT_EQ(frames.size(), 30u);
        const auto [w, h] = c.sizes[chn];
        // A start code of four bytes and the header 0x67, whose low five bits are 7, the H.264
        // type of a sequence parameter set. A player that joins at this frame can therefore decode
        // it.
        const uint8_t sps[] = {0, 0, 0, 1, 0x67};
        ASSERT_GE(frames[0].data.size(), sizeof(sps));
        EXPECT_EQ(memcmp(frames[0].data.data(), sps, sizeof(sps)), 0) << "a key frame starts with its parameter sets";
        int keys = 0;
        for (const RingFrame &f : frames) {
            EXPECT_EQ(f.info.type, (uint32_t)KR_PT_H264);
            EXPECT_EQ(f.info.width, w);
            EXPECT_EQ(f.info.height, h);
            EXPECT_EQ(f.info.frame_rate, 30u);
            EXPECT_EQ(f.info.length, f.data.size());
            keys += f.info.stream_flag == 1 ? 1 : 0;
        }
        // The reader begins at a key frame, so at least one is flagged; all 30 flagged would mean
        // that the flag says nothing.
        EXPECT_LT(keys, 30) << "only key frames are flagged";
        const fs::path file = root_ / ("ring" + std::to_string(chn) + ".h264");
        write_frames(file, frames);
        // The last number is the count of frames ffprobe decoded, so all 30 have to be readable as
        // one stream when written one after another.
        EXPECT_EQ(probe_file(file), "h264," + std::to_string(w) + "," + std::to_string(h) + ",30");
    }
    EXPECT_EQ(count_threads("send_yuv_to_vot"), c.display ? 1 : 0);
    if (c.display) {
        // Measured from the current count, since pictures have been shown while the rings were
        // read. Five more must come within 100 waits of 20 ms, about two seconds.
        const uint64_t shown = zq_sim_vot_frame_count();
        for (int i = 0; i < 100 && zq_sim_vot_frame_count() < shown + 5; i++) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_GE(zq_sim_vot_frame_count(), shown + 5) << "the display gets pictures";
        // Room for one 8-bit 4:2:0 picture: 1920 x 1080 x 3 / 2 = 3110400 bytes.
        std::vector<uint8_t> picture(1920 * 1080 * 3 / 2);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(zq_sim_vot_latest(picture.data(), (uint32_t)picture.size(), &w, &h), 0);
        EXPECT_EQ(w, 1920u);
        EXPECT_EQ(h, 1080u);
    } else {
        EXPECT_EQ(zq_sim_journal_count_of("KR_VOT_Enable"), 0);
    }
    stop_and_uninit();
    // The shorter prefix "send_yuv_to_" covers the display thread and the network thread alike.
    EXPECT_EQ(count_threads("zq_venc_get_str") + count_threads("send_yuv_to_") + count_threads("zq_rgn_"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ipc, Streams,
    ::testing::Values(StreamCase{"f37", {{"F37", 4096, 0}}, "default", {{1920, 1080}}, true},
                      StreamCase{"sc031gs", {{"SC031GS", 1024, 0}}, "default", {{640, 480}}, false},
                      StreamCase{"two_sensors", {{"GC4663", 4096, 0}, {"F37", 2048, 0}}, "two_sensors",
                                 {{2560, 1440}, {1920, 1080}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IpcTest, StopAndStartAgainKeepsTheRingAndTheResults)
{
    configure({{"F37", 4096, 2}});
    ASSERT_TRUE(init_and_start());
    // Attached once and kept through both rounds. A start that made a new ring under the same name
    // would leave this reader without frames.
    RingReader reader(0);
    ASSERT_EQ(reader.read_from_key(5).size(), 5u);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        int32_t stop = -1, start = -1;
        quiet([&] { stop = zq_ipc_stop(); });
        ASSERT_EQ(stop, 0);
        EXPECT_EQ(count_threads("zq_venc_get_str") + count_threads("send_yuv_to_"), 0);
        // Cleared between stop and start, so a result found below was sent by the network after
        // the restart.
        page().clear();
        quiet([&] { start = zq_ipc_start(); });
        ASSERT_EQ(start, 0);
        // The reader attached before the stop goes on reading the same ring.
        EXPECT_EQ(reader.read_from_key(5).size(), 5u);
        EXPECT_NE(page().wait_message("\"yolov5_result\""), "") << "the network runs again";
    }
    stop_and_uninit();
}

TEST_F(IpcTest, SaveToFileWritesAPlayableStreamInsteadOfTheRing)
{
    int32_t ret = -1;
    quiet([&] { ret = zq_ipc_init_param(); });
    ASSERT_EQ(ret, 0);
    // This has to fall between the two steps: init_param fills in the record and init works from
    // it. That is why the case does not use the init() helper.
    g_zq_modules_info[0].m_venc_info.m_chn_info[0].m_save_to_file = 1;
    quiet([&] { ret = zq_ipc_init(); });
    ASSERT_EQ(ret, 0);
    // Set by hand because the helper was bypassed; without it TearDown would leave the solution up
    // if a later check fails.
    initialised_ = true;
    RingReader reader(0);
    ASSERT_TRUE(reader.attached());
    quiet([&] { ret = zq_ipc_start(); });
    ASSERT_EQ(ret, 0);
    const fs::path file = root_ / "bin" / "stream_chn0.h264";
    std::error_code ec;
    // Waits up to 500 x 20 ms, ten seconds, for 200000 bytes, so that the file holds several
    // frames before the ring is looked at.
    for (int i = 0; i < 500 && (!fs::exists(file) || fs::file_size(file, ec) < 200000); i++) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reader.read_from_key(1, 200ms).empty()) << "the ring got frames";
    stop_and_uninit();
    // Probed after the stop, when the file is no longer being written.
    const std::string probed = probe_file(file);
    // The prefix "h264,1920,1080," is 15 characters long, so the frame count read below starts at
    // position 15.
    EXPECT_EQ(probed.substr(0, 15), "h264,1920,1080,") << probed;
    EXPECT_GE(atoi(probed.substr(15).c_str()), 5) << probed;
}

TEST_F(IpcTest, BitRateChangesEncoderChannelZeroWhileItPlays)
{
    use_board("two_sensors");
    configure({{"GC4663", 8192, 0}, {"F37", 8192, 0}});
    ASSERT_TRUE(init_and_start());
    RingReader reader(0);
    auto average_size = [&] {
        // The first frame is the key frame the reading starts at, and it would raise the average,
        // so it is left out and 60 frames count. Fewer than two frames give 0.
        std::vector<RingFrame> frames = reader.read_from_key(61);
        size_t bytes = 0;
        for (size_t i = 1; i < frames.size(); i++) {
            bytes += frames[i].data.size();
        }
        return frames.size() < 2 ? 0.0 : double(bytes) / double(frames.size() - 1);
    };
    const double before = average_size();
    const int32_t low = 256;
    ASSERT_EQ(zq_ipc_param_set(CAMERA_PARAM_BITRATE, &low, sizeof(low)), 0);
    kr_venc_chn_attr_t attr0 = {}, attr1 = {};
    ASSERT_EQ(KR_VENC_GetChnAttr(0, &attr0), 0);
    ASSERT_EQ(KR_VENC_GetChnAttr(1, &attr1), 0);
    EXPECT_EQ(zq_venc_get_bitrate(&attr0), 256u);
    EXPECT_EQ(zq_venc_get_bitrate(&attr1), 8192u) << "only channel 0 follows";
    // A reading starts at a key frame, so asking for one shortens the wait for the second average.
    KR_VENC_RequestIDR(0);
    const double after = average_size();
    // The rate falls from 8192 to 256, a factor of 32. Asking for a factor of 3 in frame size
    // leaves room for the encoder to adapt and for pictures that compress badly.
    EXPECT_GT(before, 3 * after) << "frames of " << before << " bytes, then " << after;
    // Two bytes cannot hold the four-byte value, so the call must refuse by length and not read
    // past it.
    EXPECT_EQ(zq_ipc_param_set(CAMERA_PARAM_BITRATE, &low, 2), -1) << "a short value is refused";
}

// A player's key-frame request (command 19's payload) reaches the encoder
// channel: the next picture, or the one already being encoded, is a key frame.
TEST_F(IpcTest, KeyFrameRequestMakesTheNextPictureAKeyFrame)
{
    ASSERT_TRUE(init_and_start());
    const int position = test_support::key_frame_position_after(0, [] {
        // The first word is the encoder channel, as the refused request for channel 7 below shows.
        const uint32_t request[2] = {0, 1};
        EXPECT_EQ(zq_ipc_param_set(CAMERA_PARAM_REQUEST_IDR, request, sizeof(request)), 0);
    });
    EXPECT_GE(position, 1) << "no key frame came";
    // Position 2 is accepted because a picture may already be in the encoder when the request
    // arrives; anything later means the request had no effect.
    EXPECT_LE(position, 2) << "the key frame came with the group of pictures, not on request";
    const uint32_t other[2] = {7, 1};
    EXPECT_EQ(zq_ipc_param_set(CAMERA_PARAM_REQUEST_IDR, other, sizeof(other)), -1) << "a channel that does not exist";
}

struct SnapCase {
    camera_param_id id;
    const char *kind;
};

TEST_F(IpcTest, SnapshotsAnnounceTheirFilesToThePage)
{
    ASSERT_TRUE(init_and_start());
    const SnapCase cases[] = {{CAMERA_PARAM_SNAP_RAW, "raw"}, {CAMERA_PARAM_SNAP_YUV, "yuv"},
                              {CAMERA_PARAM_SNAP_JPEG, "jpeg"}};
    for (const SnapCase &c : cases) {
        SCOPED_TRACE(c.kind);
        // Cleared before each request, so files[0] is the name announced for this snapshot.
        page().clear();
        const uint32_t zero = 0;
        int32_t ret = -1;
        quiet([&] { ret = zq_ipc_param_set(c.id, &zero, sizeof(zero)); });
        EXPECT_EQ(ret, 0);
        ASSERT_TRUE(page().wait_files(1));
        const std::string name = page().files[0];
        ASSERT_EQ(name.rfind("/tmp/", 0), 0u) << name;
        ASSERT_TRUE(fs::exists(name)) << name;
        const uintmax_t size = fs::file_size(name);
        if (strcmp(c.kind, "yuv") == 0) {
            // Three bytes for every two pixels: 3110400 bytes, without padding at the end of the
            // rows.
            EXPECT_EQ(size, 1920u * 1080 * 3 / 2) << "the sensor's size";
        } else if (strcmp(c.kind, "jpeg") == 0) {
            EXPECT_EQ(probe_file(name), "mjpeg,1920,1080,1");
        } else {
            EXPECT_GE(size, 1920u * 1080) << "a 16-bit raw picture";
        }
        // The file lies in /tmp and not in the run folder, so the case removes it itself.
        fs::remove(name);
    }
    // Without a sensor the dump fails and the page gets an empty name.
    stop_and_uninit();
    page().clear();
    const uint32_t zero = 0;
    // The call still returns 0: the request is accepted, and that the dump failed shows only in
    // the empty file name sent to the page.
    quiet([&] { EXPECT_EQ(zq_ipc_param_set(CAMERA_PARAM_SNAP_YUV, &zero, sizeof(zero)), 0); });
    ASSERT_TRUE(page().wait_files(1));
    EXPECT_EQ(page().files[0], "");
}

// Mean absolute luma difference of each 16x16 block, inside and outside a rectangle (blocks
// touching its border by a block count as neither: the encoder smears edges).
struct BlockDiffs {
    // Largest block mean of each zone; it stays 0 when no block falls into the zone.
    double inside_max = 0;
    double outside_max = 0;
};

BlockDiffs block_diffs(const uint8_t *a, const uint8_t *b, int w, int h, int rx, int ry, int rw, int rh)
{
    BlockDiffs d;
    // Only whole blocks are compared. A height of 1080 gives 67 rows of blocks, which leaves out
    // the last 8 lines.
    for (int by = 0; by + 16 <= h; by += 16) {
        for (int bx = 0; bx + 16 <= w; bx += 16) {
            double sum = 0;
            for (int y = by; y < by + 16; y++) {
                for (int x = bx; x < bx + 16; x++) {
                    sum += abs(int(a[y * w + x]) - int(b[y * w + x]));
                }
            }
            const double mean = sum / 256;
            // Inside means wholly within the rectangle, so a block cut by its edge does not count
            // as overlay.
            const bool inside = bx >= rx && by >= ry && bx + 16 <= rx + rw && by + 16 <= ry + rh;
            // The rectangle grown by 16 pixels on each side. With rx = 32 the block at 0 ends at
            // 16 and is outside, while the one at 16 ends at 32, so it is near but not inside and
            // is left out.
            const bool near = bx + 16 > rx - 16 && by + 16 > ry - 16 && bx < rx + rw + 16 && by < ry + rh + 16;
            if (inside) {
                d.inside_max = std::max(d.inside_max, mean);
            } else if (!near) {
                d.outside_max = std::max(d.outside_max, mean);
            }
        }
    }
    return d;
}

TEST_F(IpcTest, TimestampIsInTheEncodedPictureAndNowhereElse)
{
    ASSERT_TRUE(init_and_start());
    // The record supplies the place where the overlay is put, so the check follows a change of its
    // position.
    const zq_rgn_info_t &rgn = g_zq_modules_info[0].m_rgn_info;
    constexpr int kW = 1920, kH = 1080;
    RingReader reader(0);
    // The sensor's pictures as VPS channel 1 passes them on (it has no overlay), by pts.
    std::map<uint64_t, std::vector<uint8_t>> scenes;
    // Keeps the next picture's luma (only the one of that pts, when pts is not 0).
    auto take_scene = [&](uint64_t pts) {
        kr_image_buf_t frame = {};
        if (KR_VPS_GetChnFrame(0, 1, &frame, 100) != 0) {
            return;
        }
        if (pts == 0 || frame.pts == pts) {
            std::vector<uint8_t> luma(size_t(kW) * kH);
            for (int y = 0; y < kH; y++) {
                // Copied row by row because the stride of the buffer can be larger than the
                // picture width; the copy has no padding.
                memcpy(&luma[size_t(y) * kW], frame.addr.vir_addr[0] + size_t(y) * frame.addr.stride, kW);
            }
            scenes[frame.pts] = std::move(luma);
        }
        // Whatever was fetched is given back, also when its pts was not wanted. The early return
        // above needs no release, since no frame was obtained.
        KR_VPS_ReleaseChnFrame(0, 1, &frame);
    };
    RingFrame key;
    bool matched = false;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!matched && std::chrono::steady_clock::now() < end) {
        take_scene(0);
        // Two seconds of pictures: the encoder may lag that far behind under a sanitizer.
        if (scenes.size() > 60) {
            // The map is ordered by pts, so the first entry is the oldest picture.
            scenes.erase(scenes.begin());
        }
        std::vector<RingFrame> keys = reader.read_from_key(1, 10ms);
        if (!keys.empty() && keys[0].info.stream_flag == 1) {
            key = keys[0];
            // Wait for the scene of this key frame if it has not been taken yet.
            for (int i = 0; i < 60 && !scenes.count(key.info.pts) && (scenes.empty() || scenes.rbegin()->first < key.info.pts); i++) {
                // A picture with another pts is released without being kept, so these tries can
                // add only the one that is missing. The loop is skipped when a later picture is
                // already held, because the wanted one has then gone by.
                take_scene(key.info.pts);
            }
            matched = scenes.count(key.info.pts) != 0;
            if (!matched) {
                // Asks for a new key frame, so the next attempt need not wait for the regular one.
                KR_VENC_RequestIDR(0);
            }
        }
    }
    ASSERT_TRUE(matched) << "no key frame whose sensor picture was seen: key " << key.info.pts << ", pictures "
                         << (scenes.empty() ? 0 : scenes.begin()->first) << " to "
                         << (scenes.empty() ? 0 : scenes.rbegin()->first);
    const fs::path file = root_ / "key.h264", gray = root_ / "key.gray";
    // One frame is enough to decode, because a key frame carries its parameter sets.
    write_frames(file, {key});
    const std::string cmd = "timeout 30 ffmpeg -v error -y -f h264 -i '" + file.string() +
                            "' -frames:v 1 -f rawvideo -pix_fmt gray '" + gray.string() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(gray, std::ios::binary);
    std::vector<uint8_t> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Gray output has one byte per pixel, so 2073600 bytes are expected. Checked first because the
    // comparison indexes the full picture.
    ASSERT_EQ(decoded.size(), size_t(kW) * kH);
    const BlockDiffs d = block_diffs(decoded.data(), scenes[key.info.pts].data(), kW, kH, (int)rgn.m_rgn_chn_attr.x,
                                     (int)rgn.m_rgn_chn_attr.y, ZQ_RGN_TIMESTAMP_WIDTH, ZQ_RGN_TIMESTAMP_HEIGHT);
    // The difference outside shows how much the encoder alone changes a picture, so the overlay
    // has to stand out against that.
    EXPECT_GT(d.inside_max, 2 * d.outside_max) << "inside " << d.inside_max << ", outside " << d.outside_max;
    // A fixed lower bound as well: with almost no difference outside, a tiny one inside would
    // already satisfy the ratio.
    EXPECT_GT(d.inside_max, 40) << "inside " << d.inside_max << ", outside " << d.outside_max;
}

// ---- networks ----

struct NetworkCase {
    const char *name;
    int32_t alog_id;
    // Name of the result in the message; it differs between networks and so also shows which one
    // ran.
    const char *key;
    int32_t model_w, model_h;  // 0: a class result, no boxes
};

class Networks : public IpcTest, public ::testing::WithParamInterface<NetworkCase> {};

// True when the box lies on the class's marker at some position of its path in a 1920x1080 picture.
bool on_a_marker(int32_t class_id, const double box[4], double tol_x, double tol_y)
{
    // The message does not say which simulated frame the result belongs to, so the positions of
    // 4000 frames are tried. The four edges must fit the same marker in the same frame; box holds
    // left, top, right and bottom.
    for (uint32_t frame = 0; frame < 4000; frame++) {
        zq_sim_marker_t markers[4];
        const int32_t n = zq_sim_scene_markers(frame, 1920, 1080, markers, 4);
        for (int32_t i = 0; i < n; i++) {
            const zq_sim_marker_t &m = markers[i];
            if (m.class_id == class_id && fabs(box[0] - m.x) <= tol_x && fabs(box[2] - (m.x + m.width)) <= tol_x &&
                fabs(box[1] - m.y) <= tol_y && fabs(box[3] - (m.y + m.height)) <= tol_y) {
                return true;
            }
        }
    }
    return false;
}

TEST_P(Networks, ResultsReachThePageInThePicturesCoordinates)
{
    const NetworkCase &c = GetParam();
    configure({{"F37", 4096, c.alog_id}});
    ASSERT_TRUE(init_and_start());
    // The quotes are part of the search, so the key has to appear as a complete JSON name.
    const std::string text = page().wait_message(std::string("\"") + c.key + "\"");
    ASSERT_FALSE(text.empty()) << "no " << c.key;
    // The message has to begin with exactly this text, spacing included.
    EXPECT_EQ(text.rfind("{\"kind\":3, \"pipeline\":0,", 0), 0u) << text;
    cJSON *json = cJSON_Parse(text.c_str());
    ASSERT_NE(json, nullptr) << text;
    const cJSON *result = cJSON_GetObjectItemCaseSensitive(json, c.key);
    if (c.model_w == 0) {
        ASSERT_TRUE(cJSON_IsString(result)) << text;
        int id = -1;
        // A class result is a text that starts like "id=2", not a JSON number.
        EXPECT_EQ(sscanf(result->valuestring, "id=%d", &id), 1) << text;
        EXPECT_TRUE(id == 0 || id == 2) << "the class of a marker: " << text;
    } else {
        // Two forms are accepted: the array of boxes directly under the key, or an object whose
        // "body" holds it.
        const cJSON *boxes = cJSON_IsArray(result) ? result : cJSON_GetObjectItemCaseSensitive(result, "body");
        ASSERT_TRUE(cJSON_IsArray(boxes)) << text;
        EXPECT_GT(cJSON_GetArraySize(boxes), 0) << text;
        // Eight pixels of the network's input, scaled to the picture. For an input of 672x672 that
        // is 8 x 1920 / 672, about 22.9, across and 8 x 1080 / 672, about 12.9, down. Boxes left
        // in input coordinates would miss the markers by more than that.
        const double tol_x = 8.0 * 1920 / c.model_w, tol_y = 8.0 * 1080 / c.model_h;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, boxes)
        {
            const cJSON *bbox = cJSON_GetObjectItemCaseSensitive(item, "bbox");
            const cJSON *id = cJSON_GetObjectItemCaseSensitive(item, "id");
            ASSERT_EQ(cJSON_GetArraySize(bbox), 4) << text;
            double box[4];
            for (int i = 0; i < 4; i++) {
                box[i] = cJSON_GetArrayItem(bbox, i)->valuedouble;
            }
            // A box without a numeric id is compared with the marker of class 0.
            EXPECT_TRUE(on_a_marker(cJSON_IsNumber(id) ? id->valueint : 0, box, tol_x, tol_y))
                << "box " << box[0] << "," << box[1] << " " << box[2] << "," << box[3] << " in " << text;
        }
    }
    // The parsed tree belongs to the test, and result, boxes and item point into it, so it is
    // freed after their last use.
    cJSON_Delete(json);
    stop_and_uninit();
    EXPECT_EQ(count_threads("send_yuv_to_dlu"), 0);
}

INSTANTIATE_TEST_SUITE_P(Ipc, Networks,
                         ::testing::Values(NetworkCase{"mobilenetv2", 1, "mobilenetv2_result", 0, 0},
                                           NetworkCase{"yolov5", 2, "yolov5_result", 672, 672},
                                           NetworkCase{"person", 3, "person_result", 640, 384},
                                           NetworkCase{"fcos", 4, "fcos_result", 512, 512}),
                         [](const auto &info) { return std::string(info.param.name); });

// This sensor has VPS channel 2 alone, even with a network configured, as the Records cases show.
// The network thread still runs, and the encoder must not be held up by it.
TEST_F(IpcTest, SmallSensorWithANetworkKeepsStreamingWithoutItsFrames)
{
    configure({{"SC031GS", 1024, 2}});
    ASSERT_TRUE(init_and_start());
    RingReader reader(0);
    EXPECT_EQ(reader.read_from_key(10).size(), 10u);
    EXPECT_EQ(count_threads("send_yuv_to_dlu"), 1);
    stop_and_uninit();
}

// ---- parameters ----

TEST_F(IpcTest, ParametersAcceptedRejectedAndRead)
{
    // Initialised but not started: the parameters have to be answered without running streams.
    ASSERT_TRUE(init());
    struct Case {
        camera_param_id id;
        int32_t get;
    };
    const Case gets[] = {{2, 0},  {4, 0},  {15, 0}, {17, 0}, {18, 0}, {34, 0}, {41, 0},  {42, 0},
                         {44, 0}, {45, 0}, {46, 0}, {47, 0}, {3, -1}, {5, -1}, {11, -1}, {48, -1},
                         {51, -1}, {56, -1}, {1000, -1}};
    for (const Case &c : gets) {
        uint8_t buffer[304] = {};
        // The length goes in as the room in the buffer and is passed by pointer, so it is set
        // again before each call.
        uint32_t length = sizeof(buffer);
        EXPECT_EQ(zq_ipc_param_get(c.id, buffer, &length), c.get) << "get " << c.id;
    }
    for (camera_param_id id : {5u, 7u, 14u, 15u, 20u, 33u, 54u, 55u, 99u}) {
        uint8_t buffer[8] = {};
        EXPECT_EQ(zq_ipc_param_set(id, buffer, sizeof(buffer)), 0) << "set " << id;
    }

    char chip[16] = {};
    uint32_t length = sizeof(chip);
    EXPECT_EQ(zq_ipc_param_get(CAMERA_PARAM_CHIP_TYPE, chip, &length), 0);
    EXPECT_STREQ(chip, "ZQB") << "the simulated board's chip";
    // "ZQB" needs four bytes with its terminator, so three are refused instead of being cut short.
    length = 3;
    EXPECT_EQ(zq_ipc_param_get(CAMERA_PARAM_CHIP_TYPE, chip, &length), -1) << "no room for the text";

    uint32_t mask = 0;
    length = sizeof(mask);
    quiet([&] { EXPECT_EQ(zq_ipc_param_get(CAMERA_PARAM_VENC_CHNS_STATUS, &mask, &length), 0); });
    // One bit per encoder channel, so channel 0 by itself gives 1. The JPEG channel also exists
    // after init but has no bit here.
    EXPECT_EQ(mask, 1u) << "channel 0; the snapshot channel is not a stream";

    zq_venc_chn_info_param_t info = {};
    // The caller fills in the channel and the call fills in the rest of the same record.
    info.channle = 0;
    length = sizeof(info);
    quiet([&] { EXPECT_EQ(zq_ipc_param_get(CAMERA_PARAM_VENC_CHN_INFO, &info, &length), 0); });
    EXPECT_EQ(info.status, 1u);
    EXPECT_EQ(info.type, (uint32_t)KR_PT_H264);
    EXPECT_EQ(info.width, 1920u);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_FLOAT_EQ(info.frame_rate, 30.0f);
    EXPECT_EQ(info.bit_rate, 4096u);
    info = {};
    info.channle = 5;
    // Preset to 1, so the check below proves that the failing call cleared it.
    info.status = 1;
    quiet([&] { EXPECT_NE(zq_ipc_param_get(CAMERA_PARAM_VENC_CHN_INFO, &info, &length), 0); });
    EXPECT_EQ(info.status, 0u);
    // One byte less than the record is enough for a refusal.
    length = sizeof(info) - 1;
    EXPECT_EQ(zq_ipc_param_get(CAMERA_PARAM_VENC_CHN_INFO, &info, &length), -1) << "a short record";
}

// ---- restarts ----

// The RTSP module on a free port for the length of a case, publishing channel 0 as kind 1 does.
struct RtspModule {
    RtspModule()
    {
        // Set before the module is initialised. Port 0 lets the system choose a free one, so test
        // runs side by side do not collide; url() asks for the port that was really bound.
        setenv("PELMORA_RTSP_PORT", "0", 1);
        rtspserver_cmd_register();
        sdk_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr);
        sdk_cmd_impl(SDK_CMD_RTSP_SERVER_PREPARE, nullptr);
    }
    ~RtspModule()
    {
        // The published streams go first, then the server stops, and its resources are released
        // last.
        sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr);
        sdk_cmd_impl(SDK_CMD_RTSP_SERVER_STOP, nullptr);
        sdk_cmd_impl(SDK_CMD_RTSP_SERVER_UNINIT, nullptr);
    }
    static void publish_channel_0()
    {
        zq_venc_chn_info_param_t info = {};
        uint32_t length = sizeof(info);
        // The zeroed record asks about channel 0, which must exist by now. The frame rate and
        // buffer size of its ring are passed on to the server.
        zq_ipc_param_get(CAMERA_PARAM_VENC_CHN_INFO, &info, &length);
        rtspserver_param_t param = {};
        rtspserver_param_init(&param);
        snprintf(param.stream_name, sizeof(param.stream_name), "stream_chn0.h264");
        // The reader id is the server's own, while shm_name is the ring that RingReader(0) opens
        // too, so both can read side by side.
        snprintf(param.shm_id, sizeof(param.shm_id), "rtsp_id_h264_chn0");
        snprintf(param.shm_name, sizeof(param.shm_name), "name_h264_chn0");
        param.frame_rate = (int32_t)info.frame_rate;
        param.stream_buf_size = (int32_t)info.stream_buf_size;
        sdk_cmd_impl(SDK_CMD_RTSP_SERVER_ADD_SMS, &param);
    }
    static std::string url() { return "rtsp://127.0.0.1:" + std::to_string(rtsp_server_bound_port()) + "/stream_chn0.h264"; }
};

// ThreadSanitizer slows the RTSP engine and the simulator tenfold: a few cycles show its races.
#if defined(__SANITIZE_THREAD__)
constexpr int kRestarts = 3;
#else
// Counted without the warm-up cycle, so the case makes 21 starts in all.
constexpr int kRestarts = 20;
#endif

TEST_F(IpcTest, TwentyRestartsWithAPlayerLeaveNothingBehind)
{
    configure({{"F37", 4096, 2}});
    // Lives through all cycles, so the server itself is not restarted. As a local of the test body
    // it is taken down before TearDown runs.
    RtspModule rtsp;
    // One start as the page's kind 1 makes it, a player that plays three frames, and the teardown.
    auto cycle = [&](int n) {
        SCOPED_TRACE("cycle " + std::to_string(n));
        // A failed ASSERT leaves only this lambda; the loop below asks HasFatalFailure() so that
        // it does not go on after a broken cycle.
        ASSERT_TRUE(init_and_start());
        quiet([] { RtspModule::publish_channel_0(); });
        RtspTestClient player;
        ASSERT_TRUE(player.connect(rtsp_server_bound_port()));
        const std::string session = player.describeAndSetup(RtspModule::url());
        ASSERT_FALSE(session.empty());
        EXPECT_EQ(player.play(RtspModule::url(), session).status, 200);
        EXPECT_EQ(player.readRtp(30000, 3).frames, 3);
        player.close();
        // The server's stream is removed before the solution goes down, because its source reads
        // the ring of channel 0.
        quiet([] { sdk_cmd_impl(SDK_CMD_RTSP_SERVER_DEL_ALL_SMS, nullptr); });
        stop_and_uninit();
    };
    // The first cycle loads what stays for the process (codec tables, the font, the server's pools).
    cycle(0);
    // The baseline is taken after the warm-up cycle; a count from before it would show what stays
    // for the process as a leak.
    const int threads = count_entries("/proc/self/task");
    const int fds = count_entries("/proc/self/fd");
    for (int n = 1; n <= kRestarts; n++) {
        cycle(n);
        if (HasFatalFailure()) {
            return;
        }
    }
    // The server ends a closed session's threads on its own time.
    for (int i = 0; i < 100 && (count_entries("/proc/self/task") > threads || count_entries("/proc/self/fd") > fds); i++) {
        // At most 100 waits of 20 ms, about two seconds, and none at all once both counts are back
        // at the baseline.
        std::this_thread::sleep_for(20ms);
    }
    // Fewer than before is accepted, as a thread from the first cycle may still have been ending
    // when the baseline was taken.
    EXPECT_LE(count_entries("/proc/self/task"), threads);
    EXPECT_LE(count_entries("/proc/self/fd"), fds);
    // A ring still in the map would refuse a handle of another size.
    shm_stream_t *probe = shm_stream_create("probe", "name_h264_chn0", 2, 1, 4096, SHM_STREAM_ROLE_WRITER,
                                            SHM_STREAM_TYPE_HEAP);
    // The size asked for, 4096, is not the one the encoder channel uses, so the call can succeed
    // only if the old ring is gone and the name is free again.
    EXPECT_NE(probe, nullptr) << "the ring of channel 0 outlived its writer and readers";
    if (probe) {
        shm_stream_destory(probe);
    }
}

}  // namespace
