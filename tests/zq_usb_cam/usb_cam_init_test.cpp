// Bring-up and tear-down of the USB camera: the pipeline record, every init
// step's failure undone in reverse order, parameters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "solution_impl.h"
#include "usb_cam_fixture.h"
#include "zq_cfg.h"
#include "zq_sim.h"

namespace usb_cam_test {
namespace {

// Fills only the configuration; zq_usb_cam_init_param() has to run afterwards to act on it.
void set_sensor(const char *name, int32_t alog_id = 0)
{
    snprintf(g_zq_config.usb_cam_solution.pipeline.sensor_name, sizeof g_zq_config.usb_cam_solution.pipeline.sensor_name,
             "%s", name);
    g_zq_config.usb_cam_solution.pipeline.alog_id = alog_id;
}

// True when want appears in names in that order (other calls may lie between).
bool in_order(const std::vector<std::string> &names, size_t from, const std::vector<std::string> &want)
{
    // w is the index of the next name still awaited. With want {A, B}, the names A, X, B end with
    // w = 2 and give true, while B, A end with w = 1 and give false. An empty want is true at
    // once.
    size_t w = 0;
    for (size_t i = from; i < names.size() && w < want.size(); i++) {
        if (names[i] == want[w]) w++;
    }
    return w == want.size();
}

std::string joined(const std::vector<std::string> &names, size_t from)
{
    std::string s;
    for (size_t i = from; i < names.size(); i++) s += names[i] + " ";
    return s;
}

TEST_F(UsbCam, PipelineRecordFollowsTheSensor)
{
    struct case_t {
        const char *sensor;
        uint32_t width, height;
        bool display;
    };
    const case_t cases[] = {
        {"F37", 1920, 1080, true},
        {"GC4663", 2560, 1440, true},
        {"SC031GS", 640, 480, false},
    };
    for (const case_t &c : cases) {
        // A non-zero id, so the m_alog_id check below cannot pass on the zero that SetUp() left.
        set_sensor(c.sensor, 2);
        ASSERT_EQ(zq_usb_cam_init_param(), 0) << c.sensor;
        ASSERT_EQ(zq_usb_cam_init(), 0) << c.sensor;
        const zq_modules_info_t *m = g_zq_usb_cam.modules;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->m_vps_grp_num, 1);
        EXPECT_EQ(m->m_vps_info[0].m_chn_num, 3);
        const zq_vps_chn_info_t *chn = m->m_vps_info[0].m_chn_info;
        // Ids are not array positions: entry 0 has id 2 and carries the full sensor size, entry 2
        // has id 3.
        EXPECT_EQ(chn[0].m_chn_id, 2u);
        EXPECT_EQ(chn[0].m_chn_attr.width, c.width) << c.sensor;
        EXPECT_EQ(chn[0].m_chn_attr.height, c.height) << c.sensor;
        EXPECT_EQ(m->m_vot_enable, c.display ? 1u : 0u) << c.sensor;
        EXPECT_EQ(chn[1].m_enable != 0, c.display) << c.sensor;
        EXPECT_EQ(chn[2].m_enable != 0, c.display) << c.sensor;
        if (c.display) {
            EXPECT_EQ(chn[2].m_chn_id, 3u);
            EXPECT_EQ(chn[2].m_chn_attr.width, 1920u);
        }
        EXPECT_EQ(m->m_dlu_enable, 1u);
        EXPECT_EQ(m->m_alog_id, 2);
        // Init makes no encoder; the stream cases see KR_VENC_CreateChn only once a host starts
        // H264 or MJPG.
        EXPECT_EQ(m->m_venc_enable, 0u);
        EXPECT_EQ(g_zq_usb_cam.venc_chn, 0);
        // Each round undoes its own init, because initialised_ stays false here and TearDown()
        // would skip it.
        EXPECT_EQ(zq_usb_cam_uninit(), 0);
    }
}

TEST_F(UsbCam, UnknownSensorDisablesTheInput)
{
    set_sensor("IMX999");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_usb_cam_init_param(), -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("sensor name not found(IMX999)"), std::string::npos) << printed;

    // A sensor the IPC camera offers but the USB camera does not.
    set_sensor("IMX415_BV");
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_usb_cam_init_param(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("sensor name not found(IMX415_BV)"), std::string::npos);

    // An over-long name is cut at 31 characters and matches nothing.
    memset(g_zq_config.usb_cam_solution.pipeline.sensor_name, 'F', 31);
    g_zq_config.usb_cam_solution.pipeline.sensor_name[31] = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_usb_cam_init_param(), -1);
    testing::internal::GetCapturedStdout();
}

// One failing init step and the releases expected after it. The fault "no model" names no SDK
// call: the case then leaves the directory from which the model files are found.
struct undo_case_t {
    const char *fault;                 // the SDK call made to fail
    int32_t alog_id;
    std::vector<std::string> undone;   // what must follow it, in this order
};

// Adds only the parameter interface: UsbCam already is a ::testing::Test, and TestWithParam would
// bring in a second one.
class UsbCamUndo : public UsbCam, public ::testing::WithParamInterface<undo_case_t> {};

TEST_P(UsbCamUndo, FailingStepUndoesEverythingBeforeItInReverse)
{
    const undo_case_t &c = GetParam();
    set_sensor("F37", c.alog_id);
    ASSERT_EQ(zq_usb_cam_init_param(), 0);
    // Cleared after init_param, so the journal opens with the calls of init itself.
    zq_sim_journal_clear();
    if (strcmp(c.fault, "no model") == 0) {
        // The model path is relative, so from the root directory it leads nowhere and the model
        // step fails without an SDK fault.
        ASSERT_EQ(chdir("/"), 0);
    } else {
        zq_sim_fault_set(c.fault, -0x1009, 0, 1);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_usb_cam_init(), -1);
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> names = journal_names();
    // Guards begin() + 3 below, which would run past the end of a shorter journal.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"KR_MIPI_EnableSensorClock", "KR_MIPI_EnableSensorClock", "KR_VENC_Module_Init"}));
    // The search for releases begins just past the failing call: a fault found at entry 7 gives at
    // = 8. With "no model" there is no failing SDK call to look up, so the whole journal is
    // searched.
    size_t at = 0;
    if (strcmp(c.fault, "no model") != 0) {
        const int32_t found = zq_sim_journal_find(c.fault, 0);
        ASSERT_GE(found, 0) << c.fault;
        at = (size_t)found + 1;
    }
    EXPECT_TRUE(in_order(names, at, c.undone)) << c.fault << ": " << joined(names, at);
    ASSERT_FALSE(names.empty());
    // in_order() lets other calls follow the last match, so the final release is checked by
    // itself. It pairs with KR_VENC_Module_Init, the third call of init.
    EXPECT_EQ(names.back(), "KR_VENC_Module_Uninit") << joined(names, at);
    // A stop and uninit after the failure release nothing twice.
    zq_sim_journal_clear();
    EXPECT_EQ(zq_usb_cam_stop(), 0);
    EXPECT_EQ(zq_usb_cam_uninit(), 0);
    EXPECT_EQ(zq_sim_journal_count(), 0) << joined(journal_names(), 0);
    // Nothing that must not be there: what was undone can be made again.
    ASSERT_EQ(chdir(PELMORA_BINARY_DIR "/tests"), 0);
    zq_sim_fault_clear_all();
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_usb_cam_init(), 0) << c.fault;
    testing::internal::GetCapturedStdout();
    // Hands this second init to TearDown() for release; start never ran, so started_ stays false.
    initialised_ = true;
}

// Releases in undo order. Each longer list puts its own layer in front of a shorter one, so a step
// that fails later in init expects more of them.
const std::vector<std::string> kBelowDisplay = {"uvc_gadget_deinit", "KR_VP_Exit", "KR_VENC_Module_Uninit"};
std::vector<std::string> then(std::vector<std::string> first, const std::vector<std::string> &rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}
// Must stay below kBelowDisplay and above kBelowVps: globals of one source file are initialised
// from top to bottom, and each list copies the one before it.
const std::vector<std::string> kBelowVin = then({"KR_VOT_Disable"}, kBelowDisplay);
const std::vector<std::string> kBelowVps = then({"KR_VIN_DestroyPipe", "KR_MIPI_DeinitSensor"}, kBelowVin);

// The inference engine keeps no journal: its release shows in the leak checks.
INSTANTIATE_TEST_SUITE_P(
    EachStep, UsbCamUndo,
    ::testing::Values(undo_case_t{"KR_VP_Init", 0, {"KR_VENC_Module_Uninit"}},
                      undo_case_t{"uvc_gadget_init", 0, {"KR_VP_Exit", "KR_VENC_Module_Uninit"}},
                      undo_case_t{"KR_VOT_Enable", 0, kBelowDisplay},
                      undo_case_t{"no model", 3, kBelowVin},
                      undo_case_t{"KR_MIPI_InitSensor", 3, kBelowVin},
                      undo_case_t{"KR_VPS_CreateGrp", 0, kBelowVps},
                      undo_case_t{"KR_SYS_Bind", 0, then({"KR_VPS_DestroyGrp"}, kBelowVps)},
                      undo_case_t{"KR_RGN_Create", 0, then({"KR_SYS_UnBind", "KR_VPS_DestroyGrp"}, kBelowVps)}),
    [](const ::testing::TestParamInfo<undo_case_t> &info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "no model"
        // becomes no_model. The cast is needed because isalnum() is undefined for negative char
        // values.
        std::string name = info.param.fault;
        for (char &ch : name) {
            if (!isalnum((unsigned char)ch)) ch = '_';
        }
        return name;
    });

TEST_F(UsbCam, StartFailuresReturnTheirCodes)
{
    struct case_t {
        const char *fault;
        int32_t result;
    };
    // Both faults inject the same SDK error, -0x1005 or -4101, yet start returns -3 and -3003. The
    // result therefore tells which step failed and is not the SDK code passed on.
    for (const case_t &c : {case_t{"KR_VPS_StartGrp", -3}, case_t{"KR_VIN_EnableDev", -3003}}) {
        set_sensor("F37");
        ASSERT_EQ(zq_usb_cam_init_param(), 0);
        ASSERT_EQ(zq_usb_cam_init(), 0);
        zq_sim_fault_set(c.fault, -0x1005, 0, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(zq_usb_cam_start(), c.result) << c.fault;
        testing::internal::GetCapturedStdout();
        zq_sim_fault_clear_all();
        // Stop has to return 0 even though start failed, and uninit has to leave the camera fit
        // for the init of the next round.
        EXPECT_EQ(zq_usb_cam_stop(), 0);
        EXPECT_EQ(zq_usb_cam_uninit(), 0);
    }
}

TEST_F(UsbCam, ParametersChipTypeAndBitRate)
{
    ASSERT_TRUE(bring_up("F37"));
    char chip[8] = {};
    uint32_t length = sizeof chip;
    EXPECT_EQ(zq_usb_cam_param_get(CAMERA_PARAM_CHIP_TYPE, chip, &length), 0);
    EXPECT_STREQ(chip, "ZQB");  // the shipped board is the second chip variant
    for (camera_param_id id : {0u, 2u, 11u, 49u}) {
        EXPECT_EQ(zq_usb_cam_param_get(id, chip, &length), -1) << id;
    }
    int32_t other = 5;
    EXPECT_EQ(zq_usb_cam_param_set(CAMERA_PARAM_4, &other, sizeof other), 0);

    uvc_host::client_t host;
    connect(host);
    ASSERT_TRUE(host.start("H264", 640, 360, kWaitMs)) << host.error();
    // Waiting for a frame makes sure that the encoder is running before its bit rate is changed.
    frame_of(host);
    const int32_t bitrate = 2500;
    EXPECT_EQ(zq_usb_cam_param_set(CAMERA_PARAM_BITRATE, &bitrate, sizeof bitrate), 0);
    // The stream cases see H264 begin at 12000, so 2500 can only come from the call above. It is
    // read before the stop, which destroys the channel.
    EXPECT_EQ(venc_attr().stRcAttr.stH264Cbr.u32BitRate, 2500u);
    ASSERT_TRUE(host.stop(kWaitMs));
}

}  // namespace
}  // namespace usb_cam_test
