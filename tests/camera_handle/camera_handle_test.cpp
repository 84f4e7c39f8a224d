/*
 * Drives the camera handle through its public calls and checks return codes, printed messages, the
 * global handle and the configuration record. Cases either bind the scripted solution and compare
 * the calls it recorded, or name solution 0, 1 or 2 to reach a built-in one, which they recognise
 * by its printed text. The handle, the record and its loaded flag are shared by the whole process.
 * A case that needs a second full init must therefore release the handle first, and must change
 * the record, not the file, to alter what that init sees.
 */
#include "camera_fixture.h"

#include <cJSON.h>

#include <memory>

#include "../common/test_json.h"

namespace camera_test {
namespace {

using CameraHandle = CameraFixture;

TEST_F(CameraHandle, InitBindsTheConfiguredSolutionAndRunsItsPreparation)
{
    int32_t ret = -1;
    std::string printed = printed_by([&] { ret = camera_handle_init(); });
    ASSERT_EQ(ret, 0);
    ASSERT_NE(g_camera_handle, nullptr);
    EXPECT_EQ(g_camera_handle->solution_id, kTestSolution);
    // Preparation has to come before init, so the order of the two names matters as well as their
    // presence.
    EXPECT_EQ(script().calls, (std::vector<std::string>{"init_param", "init"}));
    EXPECT_NE(printed.find("[_camera_handle_init]"), std::string::npos) << printed;
    EXPECT_NE(printed.find("]Start Solution: 7"), std::string::npos) << printed;
    EXPECT_EQ(g_zq_cfg_is_load, 1);
}

// Between the two calls the file is changed to solution 3, which has no row. Reading it again
// would alter the record and rebuilding the handle would add calls; the same pointer, the empty
// call list and a record still at 7 rule out both.
TEST_F(CameraHandle, SecondInitNeitherReloadsNorProbes)
{
    ASSERT_EQ(init_quietly(), 0);
    camera_handle_t *first = g_camera_handle;
    write_config(R"({"solution_id":3})");
    int32_t ret = -1;
    std::string printed = printed_by([&] { ret = camera_handle_init(); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(g_camera_handle, first);
    EXPECT_TRUE(script().calls.empty());
    EXPECT_EQ(printed.find("chip_type:"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("str_json"), std::string::npos) << printed;
    EXPECT_EQ(g_zq_config.solution_id, (int32_t)kTestSolution);
}

// Releasing the handle does not make the next init read the file: it binds 7 although the file now
// says 3, and the 5 put in disp_dev by hand survives.
TEST_F(CameraHandle, LaterInitUsesTheRecordInMemory)
{
    ASSERT_EQ(init_quietly(), 0);
    printed_by([] { EXPECT_EQ(camera_handle_uninit(), 0); });
    write_config(R"({"solution_id":3})"); // the file is read once per process
    g_zq_config.disp_dev = 5;
    EXPECT_EQ(init_quietly(), 0);
    EXPECT_EQ(g_zq_config.disp_dev, 5);
}

// Registering a row is not enough to have calls forwarded. Without a handle they answer -1, except
// the sensor list, which answers 0.
TEST_F(CameraHandle, EverythingBeforeInitFails)
{
    char buffer[16];
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(camera_handle_start(), -1);
    EXPECT_EQ(camera_handle_stop(), -1);
    EXPECT_EQ(camera_handle_uninit(), -1);
    EXPECT_EQ(camera_handle_param_set(CAMERA_PARAM_20, buffer, 4), -1);
    EXPECT_EQ(camera_handle_param_get(CAMERA_PARAM_CHIP_TYPE, buffer, &length), -1);
    EXPECT_EQ(camera_handle_get_sensor_list(), 0u);
    EXPECT_TRUE(script().calls.empty());
}

TEST_F(CameraHandle, UnknownSolutionLeavesNoHandleAndALaterInitWorks)
{
    write_config(R"({"solution_id":3})");
    int32_t ret = 0;
    std::string printed = printed_by([&] { ret = camera_handle_init(); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(g_camera_handle, nullptr);
    EXPECT_NE(printed.find("Solution(3) not implemented, Please look forward to it!\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("_camera_handle_init failed!\n"), std::string::npos) << printed;
    EXPECT_TRUE(script().calls.empty());

    // The failed init has already loaded 3 into the record and a later init does not read the file
    // again, so the number is corrected in memory.
    ASSERT_EQ(zq_cfg_string2obj(R"({"solution_id":7})"), 0);
    EXPECT_EQ(init_quietly(), 0);
    EXPECT_NE(g_camera_handle, nullptr);
}

TEST_F(CameraHandle, DefaultsBindTheVideoBox)
{
    // The defaults (written on first start) name the video box.
    std::filesystem::remove(root_ / "test_data" / "zq_config.json");
    camera_handle_test_solution_set(0, nullptr);
    std::string printed = printed_by([&] { camera_handle_init(); });
    EXPECT_NE(printed.find("]Start Solution: 2"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("not implemented"), std::string::npos) << printed;
    EXPECT_TRUE(std::filesystem::exists(root_ / "test_data" / "zq_config.json"));
    EXPECT_EQ(g_zq_config.solution_id, 2);
    // Whether the box came up depends on the model files; either way it leaves nothing behind.
    if (g_camera_handle) {
        // Released here through the box's own uninit, because TearDown() would put the fake one in
        // its slot.
        EXPECT_EQ(printed_by([] { camera_handle_uninit(); }).find("failed"), std::string::npos);
    }
    EXPECT_EQ(g_camera_handle, nullptr);
}

TEST_F(CameraHandle, VideoBoxRefusesAnUnsupportedChannelCount)
{
    write_config(R"({"solution_id":2,"box_solution":{"box_chns":2,"venc_bitrate":8192,"alog_id":0}})");
    int32_t ret = 0;
    std::string printed = printed_by([&] { ret = camera_handle_init(); });
    EXPECT_EQ(ret, -1);
    EXPECT_NE(printed.find("handle->impl->init_param failed!"), std::string::npos) << printed;
    EXPECT_EQ(g_camera_handle, nullptr);
}

// The refusal text shows which solution was bound: a number without a row prints "not implemented"
// and gets no as far as a sensor lookup.
TEST_F(CameraHandle, SolutionZeroIsTheIpcCamera)
{
    // Its preparation runs (and refuses a sensor name in the wrong case) before any hardware is touched.
    write_config(R"({"solution_id":0,"ipc_solution":{"pipeline_num":1,"pipelines":[{"sensor_name":"imx415"}]}})");
    camera_handle_test_solution_set(0, nullptr);
    int32_t ret = 0;
    std::string printed = printed_by([&] { ret = camera_handle_init(); });
    EXPECT_EQ(ret, -1);
    EXPECT_NE(printed.find("sensor name not found(imx415)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("handle->impl->init_param failed!"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("not implemented"), std::string::npos) << printed;
    EXPECT_EQ(g_camera_handle, nullptr);
}

TEST_F(CameraHandle, SolutionOneIsTheUsbCamera)
{
    // Its preparation runs: an unknown sensor is the USB camera's own refusal.
    write_config(R"({"solution_id":1,"usb_cam_solution":{"pipeline":{"sensor_name":"NONE"}}})");
    int32_t ret = 0;
    std::string printed = printed_by([&] { ret = camera_handle_init(); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(printed.find("not implemented"), std::string::npos) << printed;
    EXPECT_NE(printed.find("sensor name not found(NONE)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("handle->impl->init_param failed!\n"), std::string::npos) << printed;
    EXPECT_EQ(g_camera_handle, nullptr);
}

struct InitFailure {
    const char *name;
    int32_t init_param_result;
    int32_t init_result;
    const char *message;
    std::vector<std::string> calls;
};

// Test names carry the case name, not the bytes of the case.
void PrintTo(const InitFailure &c, std::ostream *os) { *os << c.name; }

class CameraHandleInitFailure : public CameraFixture, public ::testing::WithParamInterface<InitFailure> {};

// The solution's own code is not passed on: -3001 and 1 from init_param both come out of init as
// -1. The start at the end must fail too, which shows that no half-built handle is left in use.
TEST_P(CameraHandleInitFailure, LeavesNoHandle)
{
    script().init_param_result = GetParam().init_param_result;
    script().init_result = GetParam().init_result;
    int32_t ret = 0;
    std::string printed = printed_by([&] { ret = camera_handle_init(); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(g_camera_handle, nullptr);
    EXPECT_NE(printed.find(GetParam().message), std::string::npos) << printed;
    EXPECT_EQ(script().calls, GetParam().calls);
    EXPECT_EQ(camera_handle_start(), -1);
}

// A positive init_param result counts as failure just as a negative one does, and either stops
// init before the solution's second step.
const InitFailure init_failures[] = {
    {"init_param", -3001, 0, "handle->impl->init_param failed!", {"init_param"}},
    {"init_param_positive", 1, 0, "handle->impl->init_param failed!", {"init_param"}},
    {"init", 0, -1, "handle->impl->init failed!", {"init_param", "init"}},
};

// The returned text becomes part of the test name, so case names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CameraHandleInitFailure, ::testing::ValuesIn(init_failures),
                         [](const auto &info) { return std::string(info.param.name); });

// Results pass through unchanged, be they 0, -42, 5 or -7, unlike in init, where failures become
// -1. A failed stop does not block the next start.
TEST_F(CameraHandle, StartStopAndParamsReachTheSolution)
{
    ASSERT_EQ(init_quietly(), 0);
    script().start_result = 0;
    EXPECT_EQ(camera_handle_start(), 0);
    script().stop_result = -42;
    EXPECT_EQ(camera_handle_stop(), -42);
    EXPECT_EQ(camera_handle_start(), 0);

    uint8_t value[3] = {1, 2, 3};
    script().set_result = 5;
    EXPECT_EQ(camera_handle_param_set(99, value, 3), 5);
    EXPECT_EQ(script().set_id, 99u);
    EXPECT_EQ(script().set_bytes, (std::vector<uint8_t>{1, 2, 3}));

    uint8_t out[4] = {};
    uint32_t length = sizeof(out);
    script().get_length_out = 2;
    script().get_result = -7;
    // The length travels both ways: 4 goes in as the capacity and 2 comes back although the call
    // fails with -7. Byte 0 of the pattern is 98 * 7 = 686, cut to 8 bits: 174.
    EXPECT_EQ(camera_handle_param_get(98, out, &length), -7);
    EXPECT_EQ(script().get_capacity, 4u);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(out[0], get_pattern(98, 0));
    EXPECT_EQ(script().calls, (std::vector<std::string>{"start", "stop", "start", "param_set", "param_get"}));
}

// The handle is dropped once its solution reports a successful release. Until then it stays
// usable, as the start in between shows, and uninit can be tried again; after that, uninit answers
// -1 as it does before init.
TEST_F(CameraHandle, FailedUninitKeepsTheHandleForAnotherTry)
{
    ASSERT_EQ(init_quietly(), 0);
    script().uninit_result = -1;
    int32_t ret = 0;
    std::string printed = printed_by([&] { ret = camera_handle_uninit(); });
    EXPECT_EQ(ret, -1);
    EXPECT_NE(printed.find("handle->impl->uninit failed!\n"), std::string::npos) << printed;
    ASSERT_NE(g_camera_handle, nullptr);
    EXPECT_EQ(camera_handle_start(), 0);

    script().uninit_result = 0;
    EXPECT_EQ(camera_handle_uninit(), 0);
    EXPECT_EQ(g_camera_handle, nullptr);
    EXPECT_EQ(camera_handle_uninit(), -1);
}

// Empty init_param and init slots are skipped and init succeeds, while the other empty slots
// answer -1. With no uninit the handle stays, and TearDown() has to fill that slot to release it.
TEST_F(CameraHandle, EmptySlotsMeanNothingToDoOrNotAvailable)
{
    const solution_impl_t sparse = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    camera_handle_test_solution_set(kTestSolution, &sparse);
    ASSERT_EQ(init_quietly(), 0);
    uint8_t buffer[4] = {};
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(camera_handle_start(), -1);
    EXPECT_EQ(camera_handle_stop(), -1);
    EXPECT_EQ(camera_handle_param_set(CAMERA_PARAM_20, buffer, 4), -1);
    EXPECT_EQ(camera_handle_param_get(CAMERA_PARAM_15, buffer, &length), -1);
    EXPECT_EQ(camera_handle_uninit(), -1);
    EXPECT_NE(g_camera_handle, nullptr);
}

// Start is still forwarded after the row is removed, so the handle must not point into the
// registered table. TearDown() relies on the same copy when it replaces uninit.
TEST_F(CameraHandle, HandleOwnsItsCopyOfTheTable)
{
    ASSERT_EQ(init_quietly(), 0);
    camera_handle_test_solution_set(0, nullptr); // the row goes away, the handle keeps working
    EXPECT_EQ(camera_handle_start(), 0);
    EXPECT_EQ(script().calls, std::vector<std::string>{"start"});
}

TEST_F(CameraHandle, ConfigurationCommands)
{
    ASSERT_EQ(init_quietly(), 0);
    std::vector<char> buffer(CAMERA_HANDLE_CONFIG_TEXT_MAX, 'x');
    EXPECT_EQ(camera_handle_get_solution_config(buffer.data()), 0);
    test_support::owned_text_t text(zq_cfg_obj2string());
    EXPECT_STREQ(buffer.data(), text.get());

    EXPECT_EQ(camera_handle_set_solution_config(R"({"box_solution":{"box_chns":4}})"), 0);
    EXPECT_EQ(g_zq_config.box_solution.box_chns, 4);
    // Text that is not JSON also returns 0 and leaves the 4 in place, so the result does not tell
    // whether anything was applied.
    EXPECT_EQ(camera_handle_set_solution_config("not json"), 0);
    EXPECT_EQ(g_zq_config.box_solution.box_chns, 4);

    EXPECT_EQ(camera_handle_save_solution_config(R"({"disp_dev":1})"), 0);
    // The saved file is checked by reading it back: the record is copied, zeroed, loaded again and
    // compared byte for byte. zq_cfg_load() is called directly because an init on the live handle
    // would not read the file.
    zq_config_t in_memory = g_zq_config;
    memset(&g_zq_config, 0, sizeof(g_zq_config));
    printed_by([] { zq_cfg_load(); });
    EXPECT_EQ(memcmp(&g_zq_config, &in_memory, sizeof(in_memory)), 0) << "saved file differs from the record";

    // Recovery puts the defaults in the record, replacing the 7 and the 4 from above, and writes
    // their text to the caller's buffer.
    EXPECT_EQ(camera_handle_recovery_solution_config(buffer.data()), 0);
    EXPECT_EQ(g_zq_config.solution_id, 2);
    EXPECT_EQ(g_zq_config.box_solution.box_chns, 1);
    cJSON *root = cJSON_Parse(buffer.data());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(root, "solution_id")->valueint, 2);
    cJSON_Delete(root);
}

TEST_F(CameraHandle, SaveReportsAFileThatCannotBeWritten)
{
    std::filesystem::remove(root_ / "test_data" / "zq_config.json");
    // A directory under the file's name cannot be opened for writing, whatever rights the user
    // has. The record keeps the new value even though save returns -1.
    std::filesystem::create_directories(root_ / "test_data" / "zq_config.json");
    int32_t ret = 0;
    printed_by([&] { ret = camera_handle_save_solution_config(R"({"disp_dev":1})"); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(g_zq_config.disp_dev, 1);
}

TEST_F(CameraHandle, ConfigurationTooLargeForThePageBufferIsNotCopied)
{
    // Control characters are written as six-byte escapes: two full comments
    // and three full sensor names no longer fit in the page's buffer.
    std::string escaped;
    // Each pass adds one character that takes six bytes when written: 127 make 762 bytes and 31
    // make 186. Two comments and three sensor names thus need 2 * 762 + 3 * 186 = 2082 bytes
    // before keys and punctuation.
    for (int i = 0; i < 127; i++) {
        escaped += "\\u0001";
    }
    std::string sensor;
    for (int i = 0; i < 31; i++) {
        sensor += "\\u0001";
    }
    std::string text = "{\"solution_id_comment\":\"" + escaped + "\",\"alog_id_comment\":\"" + escaped +
                       "\",\"usb_cam_solution\":{\"pipeline\":{\"sensor_name\":\"" + sensor + "\"}}," +
                       "\"ipc_solution\":{\"pipelines\":[{\"sensor_name\":\"" + sensor + "\"},{\"sensor_name\":\"" +
                       sensor + "\"}]}}";
    ASSERT_EQ(zq_cfg_string2obj(text.c_str()), 0);
    // Checks the setup: all 127 characters must have been stored, or the text written back would
    // not reach the size this case needs.
    ASSERT_EQ(strlen(g_zq_config.alog_id_comment), 127u);

    // Exactly the page's size on the heap, so a write past it is caught.
    std::unique_ptr<char[]> buffer(new char[CAMERA_HANDLE_CONFIG_TEXT_MAX]);
    int32_t ret = 0;
    std::string printed = printed_by([&] { ret = camera_handle_get_solution_config(buffer.get()); });
    EXPECT_EQ(ret, -1);
    EXPECT_STREQ(buffer.get(), "{}");
    EXPECT_NE(printed.find("does not fit"), std::string::npos) << printed;
}

// A new probe replaces the last result and does not add to it: address 0x40 gives 1, then 0x29
// gives 32 and not 33.
TEST_F(CameraHandle, SensorListIsTheLastProbe)
{
    std::filesystem::create_directories(board() / "dev");
    std::ofstream(board() / "dev" / "i2c-1") << "";
    std::ofstream(board() / "board.txt") << "i2c 1 0x40\n";
    ASSERT_EQ(init_quietly(), 0);
    EXPECT_EQ(camera_handle_get_sensor_list(), 1u);
    // The second probe depends on this release, since an init on a live handle returns without
    // probing.
    printed_by([] { camera_handle_uninit(); });

    std::ofstream(board() / "board.txt") << "i2c 1 0x29\n";
    ASSERT_EQ(init_quietly(), 0);
    EXPECT_EQ(camera_handle_get_sensor_list(), 32u);
}

} // namespace
} // namespace camera_test
