// Sensor wrapper against the simulated MIPI/VIN blocks: the preset table, the
// bring-up with its partial undo at every step, start/stop, the message macro
// and the three dumps.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kr_sensor.h"
#include "kr_venc.h"
#include "test_tmpdir.h"
#include "wrappers_fixture.h"
#include "zq_dump_file.h"
#include "zq_venc.h"
#include "zq_vin.h"

using namespace wrappers_test;
namespace fs = std::filesystem;

namespace {

// Clears the message-level variables for a case and restores them after it.
class EnvGuard {
public:
    // Both variables are removed as well as saved, so a level set in the developer's shell cannot
    // change what a case prints.
    EnvGuard() {
        save("LOG", log_);
        save("LOGLEVEL", loglevel_);
    }
    ~EnvGuard() {
        restore("LOG", log_);
        restore("LOGLEVEL", loglevel_);
    }

private:
    // The flag keeps "unset" apart from "set to an empty string", which restore has to tell apart.
    // The value is copied before unsetenv, as the pointer from getenv may not outlive it.
    static void save(const char *name, std::pair<bool, std::string> &slot) {
        const char *v = getenv(name);
        slot = {v != nullptr, v ? v : ""};
        unsetenv(name);
    }
    static void restore(const char *name, const std::pair<bool, std::string> &slot) {
        if (slot.first)
            setenv(name, slot.second.c_str(), 1);
        else
            unsetenv(name);
    }
    std::pair<bool, std::string> log_, loglevel_;
};

struct SyslogLine {
    int prio;
    std::string tag, text;
};
// The sink is a plain function with no context argument, so the lines it catches have to live
// outside the fixture.
std::vector<SyslogLine> g_syslog;
void capture_syslog(int prio, const char *tag, const char *text) { g_syslog.push_back({prio, tag, text}); }

class VinTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // The list outlives a single case, so lines from an earlier one are dropped here.
        g_syslog.clear();
        zq_msg_set_syslog_sink(capture_syslog);
    }
    void TearDown() override {
        // Taking the sink out first keeps messages from later teardown out of the list.
        zq_msg_set_syslog_sink(nullptr);
        SimTest::TearDown();
    }
    // As a member it is built before SetUp and destroyed after TearDown. A case may therefore call
    // setenv freely, and the old values return even when an assertion ends it early.
    EnvGuard env_;
};

TEST(VinPresets, TableOfSizesModesAndVirtualChannels) {
    // The rows stand in the order of the preset table, because the loop compares presets[i] with
    // row i. A new preset needs a row at the same position and a higher count below.
    struct Case {
        const char *config_name;  // null: no configuration name
        int32_t (*init)(zq_vin_info_t *);
        const kr_sensor_info_t *sensor;
        uint16_t width, height, channel_num;
        uint32_t mode;
    } cases[] = {
        {"IMX415", imx415_linear_vin_param_init, &SENSOR_4LANE_IMX415_30FPS_10BIT_LINEAR_INFO, 3840, 2160, 1, 6},
        {"IMX415_BV", imx415_bv_vin_param_init, &SENSOR_4LANE_IMX415_30FPS_10BIT_BV_INFO, 3840, 2160, 1, 6},
        {"OS8A10", os8a10_linear_vin_param_init, &SENSOR_OS8A10_30FPS_10BIT_LINEAR_INFO, 3840, 2160, 1, 6},
        {"OS8A10_2K", os8a10_2k_linear_vin_param_init, &SENSOR_OS8A10_2K_25FPS_10BIT_LINEAR_INFO, 2560, 1440, 1, 6},
        {nullptr, os8a10_dol2_vin_param_init, &SENSOR_OS8A10_30FPS_10BIT_DOL2_INFO, 3840, 2160, 2, 3},
        {"GC4663", gc4663_linear_vin_param_init, &SENSOR_2LANE_GC4663_30FPS_10BIT_LINEAR_INFO, 2560, 1440, 1, 0},
        {"F37", f37_linear_vin_param_init, &SENSOR_1LANE_F37_30FPS_10BIT_LINEAR_INFO, 1920, 1080, 1, 3},
        {nullptr, f37_dol2_vin_param_init, &SENSOR_1LANE_F37_30FPS_10BIT_DOL2_INFO, 1920, 1080, 2, 3},
        {"OV8856", ov8856_linear_vin_param_init, &SENSOR_2LANE_OV8856_10BIT_LINEAR_INFO, 3264, 2448, 1, 0},
        {"SC031GS", sc031gs_linear_vin_param_init, &SENSOR_2LANE_SC031GS_10BIT_LINEAR_INFO, 640, 480, 1, 0},
    };
    int32_t count = 0;
    const zq_vin_preset_t *presets = zq_vin_presets(&count);
    // A fatal check, since the loop indexes the table with the row number and a shorter table
    // would be read past its end.
    ASSERT_EQ(count, 10);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case &c = cases[i];
        zq_vin_info_t v;
        // Filled with 0x5A so that the zeros expected for dev_id, pipe_id and dev_attr_ex_enable
        // must really have been written by the preset.
        memset(&v, 0x5A, sizeof(v));
        ASSERT_EQ(c.init(&v), 0);
        const std::string what = c.config_name ? c.config_name : "preset " + std::to_string(i);
        EXPECT_EQ(memcmp(&v.sensor_info, c.sensor, sizeof(*c.sensor)), 0) << what;
        EXPECT_EQ(v.mipi_attr.mipi_host_cfg.width, c.width) << what;
        EXPECT_EQ(v.mipi_attr.mipi_host_cfg.height, c.height) << what;
        EXPECT_EQ(v.mipi_attr.mipi_host_cfg.channel_num, c.channel_num) << what;
        EXPECT_EQ(v.vin_vps_mode, c.mode) << what;
        EXPECT_EQ(v.dev_id, 0u) << what;
        EXPECT_EQ(v.pipe_id, 0u) << what;
        EXPECT_EQ(v.dev_attr_ex_enable, 0) << what;
        EXPECT_EQ(presets[i].init, c.init) << what;
        // The two dual-exposure rows have no configuration name. They can be reached by calling
        // their init function but not by a lookup, as the F37_DOL2 check after the loop confirms.
        if (c.config_name) {
            ASSERT_NE(zq_vin_preset_find(c.config_name), nullptr) << what;
            EXPECT_EQ(zq_vin_preset_find(c.config_name)->init, c.init) << what;
        }
    }
    EXPECT_EQ(zq_vin_preset_find("imx415"), nullptr) << "names are case-sensitive";
    EXPECT_EQ(zq_vin_preset_find("F37_DOL2"), nullptr);
}

// Which solution offers which sensor is a column of the one table: the USB
// camera lacks the IMX415 BV module, the video box has no sensor.
TEST(VinPresets, EachSolutionFindsOnlyTheSensorsItOffers) {
    // A sensor can be in the table and still be refused: F37 is found by the plain lookup, but not
    // for ids 2 and 32. An unknown id and a null name both give null, not an error of another
    // kind.
    struct Case {
        const char *name;
        uint32_t solution_id;
        bool offered;
    } cases[] = {
        {"IMX415",    0,  true },
        {"IMX415_BV", 0,  true },
        {"SC031GS",   0,  true },
        {"IMX415",    1,  true },
        {"IMX415_BV", 1,  false},
        {"OS8A10_2K", 1,  true },
        {"F37",       2,  false},
        {"F37",       32, false},
        {"imx415",    0,  false},
        {nullptr,     0,  false},
    };
    for (const Case &c : cases) {
        const zq_vin_preset_t *p = zq_vin_preset_find_for(c.name, c.solution_id);
        EXPECT_EQ(p != nullptr, c.offered) << (c.name ? c.name : "null") << " in solution " << c.solution_id;
        if (p) {
            // The lookup by solution returns the very entry of the one table, not a copy, so the
            // pointers can be compared.
            EXPECT_EQ(p, zq_vin_preset_find(c.name)) << c.name;
        }
    }
}

TEST_F(VinTest, BringUpStartStopTeardown) {
    zq_vin_info_t v = {};
    f37_linear_vin_param_init(&v);
    ASSERT_EQ(zq_vin_init(&v), 0);
    EXPECT_EQ(count_of("KR_VIN_DestroyDev"), 0);
    ASSERT_EQ(zq_vin_start(&v), 0);
    kr_image_buf_t frame = {};
    // A return of 0 from start alone would not show that the pipe runs; fetching a picture does.
    // It is handed back before the stop.
    ASSERT_EQ(zq_vin_get_ouput(0, &frame), 0) << "the started pipe delivers pictures";
    EXPECT_EQ(frame.addr.width, 1920);
    EXPECT_EQ(zq_vin_output_release(0, &frame), 0);
    EXPECT_EQ(zq_vin_stop(&v), 0);
    EXPECT_EQ(zq_vin_start(&v), 0) << "start and stop repeat between init and deinit";
    EXPECT_EQ(zq_vin_stop(&v), 0);
    EXPECT_EQ(zq_vin_deinit(&v), 0);
    // A second bring-up would run into anything the deinit had left behind, which makes it the
    // check on the teardown.
    EXPECT_EQ(zq_vin_init(&v), 0) << "everything was released";
    zq_vin_deinit(&v);
}

TEST_F(VinTest, VirtualChannelsByChannelNumber) {
    for (uint16_t channels : {1, 2, 3}) {
        // Each pass brings the input up again without a deinit, so the simulator is reset to give
        // every pass a clean device and journal.
        zq_sim_reset();
        zq_vin_info_t v = {};
        f37_dol2_vin_param_init(&v);
        v.mipi_attr.mipi_host_cfg.channel_num = channels;
        v.mipi_attr.mipi_host_cfg.channel_sel[1] = 1;
        v.mipi_attr.mipi_host_cfg.channel_sel[2] = 2;
        zq_sim_journal_clear();
        zq_vin_init(&v);
        EXPECT_EQ(count_of("KR_VIN_SetDevVCNumber"), 1) << channels;
        EXPECT_EQ(count_of("KR_VIN_AddDevVCNumber"), channels - 1) << channels;
        std::vector<int64_t> added;
        // Argument 1 of the call is the virtual channel number. With three channels the expected
        // list is {1, 2}; with one it is empty, because channel 0 goes through
        // KR_VIN_SetDevVCNumber.
        for (const Call &c : journal())
            if (c.name == "KR_VIN_AddDevVCNumber") added.push_back(c.args.at(1));
        std::vector<int64_t> want;
        for (int64_t vc = 1; vc < channels; ++vc) want.push_back(vc);
        EXPECT_EQ(added, want) << channels;
    }
}

TEST_F(VinTest, BringUpFailureAtEachStepUndoesOnlyWhatItShould) {
    // What is undone depends on how far the bring-up came. Steps 4 to 9 undo nothing, 10 to 13
    // destroy the device, and 14 destroys the pipe and then the device.
    struct Case {
        int step;
        const char *call;
        bool destroys_dev, destroys_pipe;
    } cases[] = {
        {4, "KR_SYS_SetVINVPSMode", false, false}, {5, "KR_VIN_CreatePipe", false, false},
        {6, "KR_VIN_SetMipiBindDev", false, false}, {7, "KR_VIN_SetDevVCNumber", false, false},
        {8, "KR_VIN_AddDevVCNumber", false, false}, {9, "KR_VIN_SetDevAttr", false, false},
        {10, "KR_VIN_SetPipeAttr", true, false},    {11, "KR_VIN_SetChnDISAttr", true, false},
        {12, "KR_VIN_SetChnLDCAttr", true, false},  {13, "KR_VIN_SetChnAttr", true, false},
        {14, "KR_VIN_SetDevBindPipe", true, true},
    };
    // Entry step - 3 is the call that follows the one failing at that step. For step 4 the later
    // calls start at index 1; for step 14 the index is 11 and nothing is left to check.
    const char *order[] = {"KR_SYS_SetVINVPSMode", "KR_VIN_CreatePipe",    "KR_VIN_SetMipiBindDev",
                           "KR_VIN_SetDevVCNumber", "KR_VIN_AddDevVCNumber", "KR_VIN_SetDevAttr",
                           "KR_VIN_SetPipeAttr",    "KR_VIN_SetChnDISAttr",  "KR_VIN_SetChnLDCAttr",
                           "KR_VIN_SetChnAttr",     "KR_VIN_SetDevBindPipe"};
    for (const Case &c : cases) {
        zq_sim_reset();
        zq_vin_info_t v = {};
        f37_dol2_vin_param_init(&v);  // two virtual channels, so step 8 runs
        // Every step gets its own code, -104 for step 4 up to -114 for step 14. The returned value
        // thus shows that the failure came from this call and was passed on unchanged.
        zq_sim_fault_set(c.call, -100 - c.step, 0, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(zq_vin_init(&v), -100 - c.step) << "step " << c.step;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of("KR_VIN_DestroyDev"), c.destroys_dev ? 1 : 0) << "step " << c.step;
        EXPECT_EQ(count_of("KR_VIN_DestroyPipe"), c.destroys_pipe ? 1 : 0) << "step " << c.step;
        if (c.destroys_pipe) {
            // The pipe has to go before the device, the reverse of the order in which a bring-up
            // could depend on them.
            EXPECT_LT(find_call("KR_VIN_DestroyPipe"), find_call("KR_VIN_DestroyDev"));
        }
        // The failure message belongs to the undo path, so the early steps return their code
        // without it.
        EXPECT_EQ(out.find("iot_vin_init failed") != std::string::npos, c.destroys_dev) << "step " << c.step;
        for (int later = c.step - 3; later < 11; ++later)
            EXPECT_EQ(count_of(order[later]), 0) << "step " << c.step << " ran " << order[later];
        zq_sim_fault_clear_all();
    }
}

TEST_F(VinTest, SensorAndMipiFailures) {
    zq_vin_info_t v = {};
    f37_linear_vin_param_init(&v);
    zq_sim_fault_set("KR_MIPI_InitSensor", -3, 0, 1);
    // A sensor failure is reported as -1, not as the SDK's -3, and the bring-up ends before the
    // MIPI attributes are set.
    EXPECT_EQ(zq_vin_init(&v), -1);
    EXPECT_EQ(count_of("KR_MIPI_SetMipiAttr"), 0);

    zq_sim_reset();
    zq_sim_fault_set("KR_MIPI_SetMipiAttr", -4, 0, 1);
    // The return value does not reveal the MIPI failure. The count of KR_MIPI_DeinitSensor does,
    // and the bind at the end shows that the remaining steps ran.
    EXPECT_EQ(zq_vin_init(&v), 0) << "a MIPI failure releases the sensor and goes on";
    EXPECT_EQ(count_of("KR_MIPI_DeinitSensor"), 1);
    EXPECT_EQ(count_of("KR_VIN_SetDevBindPipe"), 1);
}

TEST_F(VinTest, ModeEightStartsAndStopsWithoutMipi) {
    for (uint32_t mode : {3u, 8u}) {
        zq_sim_reset();
        zq_vin_info_t v = {};
        f37_linear_vin_param_init(&v);
        v.vin_vps_mode = mode;
        ASSERT_EQ(zq_vin_init(&v), 0);
        // Cleared after the bring-up, so the counts cover just one start and one stop.
        zq_sim_journal_clear();
        zq_vin_start(&v);
        zq_vin_stop(&v);
        // Over one start and one stop, mode 3 makes each of the four MIPI calls once and mode 8
        // makes none. The device is disabled in both modes.
        const int want = mode == 8 ? 0 : 1;
        for (const char *call : {"KR_MIPI_ResetSensor", "KR_MIPI_ResetMipi", "KR_MIPI_UnresetSensor",
                                 "KR_MIPI_UnresetMipi"})
            EXPECT_EQ(count_of(call), want) << call << " mode " << mode;
        EXPECT_EQ(count_of("KR_VIN_DisableDev"), 1);
        zq_vin_deinit(&v);
    }
}

TEST_F(VinTest, StartFailureReturnsAtOnceAndStopGoesOn) {
    zq_vin_info_t v = {};
    f37_linear_vin_param_init(&v);
    ASSERT_EQ(zq_vin_init(&v), 0);
    zq_sim_fault_set("KR_VIN_StartPipe", -12, 0, 1);
    // The start hands back the SDK code and does not go on to enable the device.
    EXPECT_EQ(zq_vin_start(&v), -12);
    EXPECT_EQ(count_of("KR_VIN_EnableDev"), 0);
    // Stop is meant to release as much as it can: with this fault set it still returns 0 and
    // reaches KR_VIN_DisableChn. That lets a caller use it after a start that failed half-way.
    zq_sim_fault_set("KR_MIPI_UnresetSensor", -13, 0, 1);
    EXPECT_EQ(zq_vin_stop(&v), 0);
    EXPECT_EQ(count_of("KR_VIN_DisableChn"), 1);
    zq_vin_deinit(&v);
}

TEST_F(VinTest, DisCallbackIsRegisteredWhenAsked) {
    zq_vin_info_t v = {};
    f37_linear_vin_param_init(&v);
    // The flag is added after the preset has filled the struct, since the preset would overwrite
    // it, and before the init, which reads it.
    v.dis_attr.dis_flags |= KR_VIN_DIS_CALLBACK;
    ASSERT_EQ(zq_vin_init(&v), 0);
    EXPECT_EQ(count_of("KR_VIN_RegisterDisCallback"), 1);
    zq_vin_deinit(&v);
}

struct MacroCase {
    const char *log, *loglevel;  // null: unset
    int32_t severity;
    bool to_stdout, to_syslog;
};

// Levels 13 and 14 print to stdout, 3 and 4 go to syslog; the higher of each pair adds debug
// lines. With no level, or with 7 or 20, errors alone are printed to stdout. LOG wins over
// LOGLEVEL: "13" with "3" prints, "3" with "13" goes to syslog.
TEST_F(VinTest, MessageMacroRoutesByLevel) {
    const MacroCase cases[] = {
        {nullptr, nullptr, ZQ_MSG_ERROR, true, false}, {nullptr, nullptr, ZQ_MSG_INFO, false, false},
        {nullptr, nullptr, ZQ_MSG_DEBUG, false, false}, {nullptr, "13", ZQ_MSG_INFO, true, false},
        {nullptr, "13", ZQ_MSG_DEBUG, false, false},   {nullptr, "13", ZQ_MSG_ERROR, true, false},
        {nullptr, "3", ZQ_MSG_INFO, false, true},      {nullptr, "3", ZQ_MSG_ERROR, false, true},
        {nullptr, "3", ZQ_MSG_DEBUG, false, false},    {nullptr, "14", ZQ_MSG_DEBUG, true, false},
        {nullptr, "4", ZQ_MSG_DEBUG, false, true},     {nullptr, "1", ZQ_MSG_INFO, false, false},
        {nullptr, "7", ZQ_MSG_ERROR, true, false},     {nullptr, "7", ZQ_MSG_INFO, false, false},
        {nullptr, "20", ZQ_MSG_ERROR, true, false},    {"13", "3", ZQ_MSG_INFO, true, false},
        {"3", "13", ZQ_MSG_INFO, false, true},
    };
    for (const MacroCase &c : cases) {
        // The variables change between rows of one process, so the macro has to look at them on
        // every call. Keeping the first level it read would break the later rows.
        c.log ? setenv("LOG", c.log, 1) : unsetenv("LOG");
        c.loglevel ? setenv("LOGLEVEL", c.loglevel, 1) : unsetenv("LOGLEVEL");
        // Each row expects at most one syslog line, so the one from the row before must go.
        g_syslog.clear();
        testing::internal::CaptureStdout();
        zq_msg_print(c.severity, "cam/zq_vin.cpp", 42, "value %d\n", 7);
        std::string out = testing::internal::GetCapturedStdout();
        const std::string what = std::string("LOG=") + (c.log ? c.log : "-") + " LOGLEVEL=" +
                                 (c.loglevel ? c.loglevel : "-") + " severity " + std::to_string(c.severity);
        const char *label = c.severity == ZQ_MSG_ERROR ? "[ERROR]" : c.severity == ZQ_MSG_INFO ? "[INFO]" : "[DEBUG]";
        if (c.to_stdout)
            EXPECT_EQ(out, std::string(label) + "[\"LOG\"][cam/zq_vin.cpp:42] value 7\n") << what;
        else
            EXPECT_EQ(out, "") << what;
        // Fatal, because the checks after it read g_syslog[0].
        ASSERT_EQ(g_syslog.size(), c.to_syslog ? 1u : 0u) << what;
        if (c.to_syslog) {
            const int prio = c.severity == ZQ_MSG_ERROR ? 6 : c.severity == ZQ_MSG_INFO ? 4 : 3;
            EXPECT_EQ(g_syslog[0].prio, prio) << what;
            EXPECT_EQ(g_syslog[0].tag, "LOG") << what;
            EXPECT_EQ(g_syslog[0].text, "value 7\n") << what;
        }
    }
}

TEST_F(VinTest, WithoutLevelOnlyTheFailureIsPrinted) {
    zq_vin_info_t v = {};
    f37_linear_vin_param_init(&v);
    zq_sim_fault_set("KR_VIN_CreatePipe", -5, 0, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zq_vin_init(&v), -5);
    std::string out = testing::internal::GetCapturedStdout();
    size_t errors = 0;
    // Restarting the search one character further on counts every occurrence. One is expected: a
    // failure at pipe creation has nothing to undo, so no second message follows.
    for (size_t at = out.find("[ERROR]"); at != std::string::npos; at = out.find("[ERROR]", at + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << out;
    EXPECT_NE(out.find("KR_VIN_CreatePipe error!"), std::string::npos) << out;
    EXPECT_EQ(out.find("[INFO]"), std::string::npos) << "the sensor init success stays silent";
    // The fixture has unset both variables, and without a level nothing goes to syslog, not even
    // the error.
    EXPECT_TRUE(g_syslog.empty());
}

TEST_F(VinTest, DisCallbackDebugLinesAtLevelFourteen) {
    setenv("LOGLEVEL", "14", 1);
    // The values differ from one another, so swapped fields would show, and the negative one
    // checks that the sign survives printing.
    kr_vin_dis_result_t r = {1, -2, 3, 4};
    testing::internal::CaptureStdout();
    dis_crop_set(0, 0, &r);
    std::string out = testing::internal::GetCapturedStdout();
    for (const char *line : {"dis_crop_set callback come in", "data gmvX 1", "data gmvY -2", "data xUpdate 3",
                             "data yUpdate 4"})
        EXPECT_NE(out.find(std::string("[DEBUG][\"LOG\"][")), std::string::npos) << line;
    // The newline in the pattern closes the number; without it a value such as -25 would match
    // too.
    EXPECT_NE(out.find("data gmvY -2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("data yUpdate 4\n"), std::string::npos) << out;
}

// A started sensor input of the sensor that `init_param` describes; the
// files a case names in files_ are removed after it.
class VinStartedTest : public VinTest {
protected:
    // Called from SetUp and not from a constructor, where the override of the derived class could
    // not be reached yet.
    virtual void init_param(zq_vin_info_t *v) = 0;
    // Both steps are fatal checks: a case body does not run on an input that failed to start, but
    // TearDown still stops and releases it.
    void SetUp() override {
        VinTest::SetUp();
        init_param(&v_);
        ASSERT_EQ(zq_vin_init(&v_), 0);
        ASSERT_EQ(zq_vin_start(&v_), 0);
    }
    void TearDown() override {
        // Removing a path that no longer exists is not an error, so a case may list dumps that
        // were already deleted. For a link this removes the link and leaves its target.
        for (const std::string &f : files_) fs::remove(f);
        zq_vin_stop(&v_);
        zq_vin_deinit(&v_);
        VinTest::TearDown();
    }
    zq_vin_info_t v_ = {};
    std::vector<std::string> files_;
};

class VinDumpTest : public VinStartedTest {
protected:
    void init_param(zq_vin_info_t *v) override { f37_linear_vin_param_init(v); }
    // Notes the file for removal before the caller checks anything, so a failing check does not
    // leave it in /tmp.
    std::string take(const char *path) {
        files_.push_back(path);
        return path;
    }
};

TEST_F(VinDumpTest, YuvAndRawFilesInTmp) {
    char path[ZQ_VIN_DUMP_PATH_MAX] = {};
    ASSERT_EQ(zq_vin_isp_yuv_dump(0, path), 0);
    const std::string yuv = take(path);
    // rfind with position 0 is a "starts with" test; the rest of the name varies from dump to
    // dump.
    EXPECT_EQ(yuv.rfind("/tmp/isp_pipeId0_yuv_", 0), 0u) << yuv;
    // One and a half bytes per pixel, as 4:2:0 pictures take: 1920 x 1080 x 3 / 2 = 3110400 bytes.
    EXPECT_EQ(fs::file_size(yuv), 1920u * 1080 * 3 / 2);

    // Cleared so that the name of the first dump cannot pass for the result of the second.
    memset(path, 0, sizeof(path));
    ASSERT_EQ(zq_vin_sif_raw_dump(0, path), 0);
    const std::string raw = take(path);
    EXPECT_EQ(raw.rfind("/tmp/pipe0_plane0_1920x1080_frame_", 0), 0u) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 4), ".raw");
    // The 10-bit raw samples are stored in two bytes each: 1920 x 2 x 1080 = 4147200 bytes with no
    // header.
    EXPECT_EQ(fs::file_size(raw), 1920u * 2 * 1080);
}

TEST_F(VinDumpTest, JpegThroughTheSnapshotChannel) {
    // The fixture brings up just the sensor side, so the case opens the encoder layer itself and
    // closes it at the end.
    ASSERT_EQ(zq_venc_common_init(), 0);
    kr_venc_chn_attr_t a = {};
    VencChnAttrInit(&a, KR_PT_JPEG, 1920, 1080, 1);
    a.jpeg_quality = 80;
    // The channel is created through the SDK call directly, with the size of the sensor picture,
    // and has to be started before a dump can use it.
    ASSERT_EQ(KR_VENC_CreateChn(ZQ_VENC_JPEG_CHN, &a), 0);
    ASSERT_EQ(zq_venc_start(ZQ_VENC_JPEG_CHN), 0);
    char path[ZQ_VIN_DUMP_PATH_MAX] = {};
    ASSERT_EQ(zq_vin_isp_yuv_dump_to_jpeg(ZQ_VENC_JPEG_CHN, 0, path), 0);
    const std::string jpg = take(path);
    EXPECT_EQ(jpg.rfind("/tmp/isp_pipeId0_1920_1080_index", 0), 0u) << jpg;
    std::ifstream in(jpg, std::ios::binary);
    unsigned char soi[2] = {};
    in.read(reinterpret_cast<char *>(soi), 2);
    // 0xFF 0xD8 is the marker every JPEG file starts with, so the file holds an encoded picture
    // and not raw data.
    EXPECT_EQ(soi[0], 0xFF);
    EXPECT_EQ(soi[1], 0xD8);

    // A refused picture still releases the VIN frame.
    zq_sim_journal_frames(1);
    zq_sim_journal_clear();
    zq_sim_fault_set("KR_VENC_SendFrame", -6, 0, 1);
    char none[ZQ_VIN_DUMP_PATH_MAX] = {};
    // The encoder's own code is passed on, and the path stays empty so that a caller does not look
    // for a file.
    EXPECT_EQ(zq_vin_isp_yuv_dump_to_jpeg(ZQ_VENC_JPEG_CHN, 0, none), -6);
    EXPECT_STREQ(none, "");
    // One fetch and one release: a frame kept after an error would be missing from the buffers the
    // sensor side cycles through.
    EXPECT_EQ(count_of("KR_VIN_GetChnFrame"), 1);
    EXPECT_EQ(count_of("KR_VIN_ReleaseChnFrame"), 1);
    zq_sim_journal_frames(0);
    // The channel is stopped, then destroyed, and the common layer goes last because the channel
    // depends on it.
    zq_venc_stop(ZQ_VENC_JPEG_CHN);
    zq_venc_deinit(ZQ_VENC_JPEG_CHN);
    zq_venc_common_deinit();
}

TEST_F(VinDumpTest, FetchFailureWritesNothing) {
    zq_sim_fault_set("KR_VIN_GetDevFrame", -7, 0, 1);
    char path[ZQ_VIN_DUMP_PATH_MAX] = {};
    testing::internal::CaptureStdout();
    // This dump reports -1 where the SDK gave -7; the cause appears in the printed line, and the
    // path is left empty.
    EXPECT_EQ(zq_vin_sif_raw_dump(0, path), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("KR_VIN_GetDevFrame error!!!"), std::string::npos);
    EXPECT_STREQ(path, "");
}

// Dumps in the real "/tmp", from a 640x480 sensor: no other test writes dumps
// of that size there.
class VinDumpSafetyTest : public VinStartedTest {
protected:
    void init_param(zq_vin_info_t *v) override { sc031gs_linear_vin_param_init(v); }
    // Regular files and links in /tmp whose names begin with `prefix`.
    static std::vector<std::string> in_tmp(const std::string &prefix) {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator("/tmp")) {
            // Names are compared without their directory, so a prefix must not begin with "/tmp/".
            const std::string name = entry.path().filename();
            if (name.rfind(prefix, 0) == 0) found.push_back(name);
        }
        return found;
    }
};

TEST_F(VinDumpSafetyTest, LinkPlantedUnderTheNextJpegNameIsNotFollowed) {
    ASSERT_EQ(zq_venc_common_init(), 0);
    kr_venc_chn_attr_t a = {};
    VencChnAttrInit(&a, KR_PT_JPEG, 640, 480, 1);
    a.jpeg_quality = 80;
    ASSERT_EQ(KR_VENC_CreateChn(ZQ_VENC_JPEG_CHN, &a), 0);
    ASSERT_EQ(zq_venc_start(ZQ_VENC_JPEG_CHN), 0);
    test_support::temp_dir_t dir("pelmora_dump_victim");
    ASSERT_FALSE(dir.path().empty());
    const fs::path victim = dir.path() / "root_only";
    // The stream is a temporary, so the text is written out and the file closed by the end of the
    // statement.
    std::ofstream(victim) << "precious";
    // The mode is narrowed to the owner, so a change of permissions made through a link would show
    // up in the check below.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    // The name takes the buffer index, one of eight: a link under each.
    for (int i = 0; i < 8; ++i) {
        const std::string name = "/tmp/isp_pipeId0_640_480_index" + std::to_string(i) + ".jpg";
        // Listed before the link is made, so TearDown clears it even if the creation throws. The
        // finished dump replaces one of these names and is removed with them.
        files_.push_back(name);
        // create_symlink throws when the name is taken, and an earlier run may have left a file
        // there.
        fs::remove(name);
        fs::create_symlink(victim, name);
    }
    char path[ZQ_VIN_DUMP_PATH_MAX] = {};
    ASSERT_EQ(zq_vin_isp_yuv_dump_to_jpeg(ZQ_VENC_JPEG_CHN, 0, path), 0);
    std::ifstream in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "precious");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // symlink_status looks at the name itself. fs::status would follow a link that was still there
    // and report the target as a regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    std::ifstream jpg(path, std::ios::binary);
    unsigned char soi[2] = {};
    jpg.read(reinterpret_cast<char *>(soi), 2);
    EXPECT_EQ(soi[0], 0xFF);
    EXPECT_EQ(soi[1], 0xD8);
    // The leading dot marks the temporary names, which a finished dump must no longer have.
    EXPECT_TRUE(in_tmp(".isp_pipeId0_640_480_").empty()) << "a temporary file was left";
    zq_venc_stop(ZQ_VENC_JPEG_CHN);
    zq_venc_deinit(ZQ_VENC_JPEG_CHN);
    zq_venc_common_deinit();
}

TEST_F(VinDumpSafetyTest, TwentyRawDumpsLeaveTheLastFew) {
    std::string last;
    for (int i = 0; i < 20; ++i) {
        char path[ZQ_VIN_DUMP_PATH_MAX] = {};
        // Captured merely to keep twenty dump messages out of the test log; the text is not
        // checked.
        testing::internal::CaptureStdout();
        const int32_t ret = zq_vin_sif_raw_dump(0, path);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(ret, 0);
        // All twenty paths are listed, including those that later dumps delete, so the clean-up
        // does not depend on which ones were kept.
        files_.push_back(path);
        last = path;
    }
    const std::vector<std::string> kept = in_tmp("pipe0_plane0_640x480_frame_");
    EXPECT_LE(kept.size(), size_t(ZQ_DUMP_FILE_KEEP));
    // Guards the upper limit above: if the prefix matched nothing, an empty list would pass it.
    EXPECT_GE(kept.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(last)) << "the dump just announced is kept";
    EXPECT_TRUE(in_tmp(".pipe0_plane0_640x480_").empty()) << "a temporary file was left";
}

}  // namespace
