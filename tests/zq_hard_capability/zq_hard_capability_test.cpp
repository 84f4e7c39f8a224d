/*
 * Builds a throwaway sysroot for each test, points the simulator at it through environment
 * variables and checks what the hardware probe returns, prints and leaves in the simulator's
 * journal. The fixture's helpers write chip id, clock, bus and board files, and these must be in
 * place before the probe is called. Three tables drive the parameterised suites for the chip
 * variant, the sensor mask and the bus of a named sensor. Plain fixture tests cover the clocks, a
 * mask that is already set and null arguments.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/test_tmpdir.h"
#include "zq_hard_capability.h"
#include "zq_sim.h"

namespace fs = std::filesystem;

namespace {

// A simulated board: a sysroot with the SoC's status files and I2C bus
// devices, and a board description saying which devices answer.
class HardCapability : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With an empty root_ the paths below would be relative and end up in the working
        // directory, so a missing temporary directory stops the test here.
        ASSERT_FALSE(tmp_.path().empty());
        root_ = tmp_.path();
        fs::create_directories(root_ / "dev");
        setenv("ZQ_SIM_SYSROOT", root_.c_str(), 1);
        setenv("ZQ_SIM_BOARD", (root_ / "board.txt").c_str(), 1);
        // An empty description means that no device answers until a test writes its own lines.
        board("");
        zq_sim_journal_clear();
    }

    void TearDown() override
    {
        unsetenv("ZQ_SIM_SYSROOT");
        unsetenv("ZQ_SIM_BOARD");
    }

    // Creates the parent directories first because an ofstream does not. An existing file is
    // truncated, so a later board() replaces the empty one from SetUp.
    void write(const fs::path &relative, const std::string &text)
    {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }

    void chip_id(const std::string &text) { write("sys/class/socinfo/chip_id", text); }
    void clock(int host, const std::string &text)
    {
        write("sys/class/vps/mipi_host" + std::to_string(host) + "/param/snrclk_freq", text);
    }
    // An empty regular file is enough to make the bus path exist. Whether a device answers on that
    // bus is set separately by board().
    void buses(std::initializer_list<int> numbers)
    {
        for (int bus : numbers) {
            write("dev/i2c-" + std::to_string(bus), "");
        }
    }
    void board(const std::string &lines) { write("board.txt", lines); }

    // Captures cannot be nested in GoogleTest, so f must not start a capture of its own.
    template <typename F>
    static std::string printed_by(F f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    // Hosts in the order of the calls. Each search resumes at i + 1, since resuming at i would
    // find the same call for ever; a negative index ends the walk.
    static std::vector<int64_t> clocks_enabled()
    {
        std::vector<int64_t> hosts;
        for (int32_t i = zq_sim_journal_find("KR_MIPI_EnableSensorClock", 0); i >= 0;
             i = zq_sim_journal_find("KR_MIPI_EnableSensorClock", i + 1)) {
            zq_sim_call_t call;
            zq_sim_journal_get(i, &call);
            hosts.push_back(call.args[0]);
        }
        return hosts;
    }

    test_support::temp_dir_t tmp_{"zq_hard_capability_test"};
    fs::path root_;
};

struct ChipCase {
    const char *name;
    const char *content; // nullptr: no chip id file
    int32_t chip_type;
    const char *printed;
};

// GoogleTest finds this by argument lookup and shows the case name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const ChipCase &c, std::ostream *os) { *os << c.name; }

class HardCapabilityChip : public HardCapability, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(HardCapabilityChip, ReadsTheVariant)
{
    const ChipCase &c = GetParam();
    if (c.content) {
        chip_id(c.content);
    }
    // 99 is in no case, so an expected 0 has to come from the call and not from the initial value.
    int32_t chip = 99;
    std::string printed = printed_by([&] { chip = zq_get_chip_type(); });
    EXPECT_EQ(chip, c.chip_type);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;

    // The probe reports an unreadable id as the second variant.
    hard_capability_t record = {};
    printed = printed_by([&] { zq_get_hard_capability(&record); });
    EXPECT_EQ(record.chip_type, c.chip_type);
    EXPECT_NE(printed.find(c.chip_type != 0 ? "chip_type: ZQB\n" : "chip_type: ZQA\n"), std::string::npos)
        << printed;
}

// An empty `printed` matches any output, because find("") returns 0. A readable but unknown id
// counts as variant 0, while a short one is an error: "0xab99999" has 9 characters and gives 0,
// "0xab3" has 5 and gives -1.
const ChipCase chip_cases[] = {
    {"first_variant", "0xab36300\n", 0, ""},
    {"second_variant", "0xab37300\n", 1, ""},
    {"foreign_id", "0xab99999\n", 0, ""},
    {"only_prefix_counts", "0xab37300123", 1, ""},
    {"too_short", "0xab3", -1, "read fail: "},
    {"empty", "", -1, "read fail: "},
    {"missing", nullptr, -1, "open fail: No such file or directory\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HardCapabilityChip, ::testing::ValuesIn(chip_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Device files and answering devices are set independently, so that a case can have one without
// the other.
struct BoardCase {
    const char *name;
    std::vector<int> buses;  // /dev/i2c-N present
    const char *devices;     // board description
    uint32_t mask;
    std::vector<std::string> matches;
};

void PrintTo(const BoardCase &c, std::ostream *os) { *os << c.name; }

class HardCapabilityBoard : public HardCapability, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(HardCapabilityBoard, FindsTheSensorsThatAnswer)
{
    const BoardCase &c = GetParam();
    chip_id("0xab36300");
    // An initializer_list cannot be made from a vector, hence one call for each bus.
    for (int bus : c.buses) {
        buses({bus});
    }
    board(c.devices);
    hard_capability_t record = {};
    int32_t ret = -1;
    std::string printed = printed_by([&] { ret = zq_get_hard_capability(&record); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(record.sensor_list, c.mask);
    EXPECT_NE(printed.find("support sensor: " + std::to_string(c.mask) + "\n"), std::string::npos) << printed;
    for (const std::string &name : c.matches) {
        EXPECT_NE(printed.find("--------match sensor:" + name + "\n"), std::string::npos) << printed;
    }
}

// The masks are sums of one bit per sensor: f37 is 1 and imx415 is 2, so both give 3. Address 0x36
// answering on buses 2 and 3 matches three sensors, 4 | 64 | 8 = 76. A device that answers on a
// bus without a device file adds nothing.
const BoardCase board_cases[] = {
    {"f37_on_bus_1_only", {1, 2}, "i2c 1 0x40\n", 1, {"f37"}},
    {"two_sensors", {1, 2}, "i2c 1 0x40\ni2c 2 0x1a\n", 3, {"f37", "imx415"}},
    {"one_address_two_rows", {2, 3}, "i2c 2 0x36\ni2c 3 0x36\n", 4 | 64 | 8, {"os8a10", "imx415_bv", "ov8856"}},
    {"gc4663_on_bus_1", {1}, "i2c 1 0x29\n", 32, {"gc4663"}},
    {"answering_bus_without_device_file", {1}, "i2c 2 0x40\ni2c 3 0x36\n", 0, {}},
    {"nothing_answers", {1, 2, 3}, "", 0, {}},
    {"foreign_device_only", {1, 2}, "i2c 1 0x10\ni2c 2 0x41\n", 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HardCapabilityBoard, ::testing::ValuesIn(board_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HardCapability, ProbeAddsToTheCallersMask)
{
    buses({1});
    board("i2c 1 0x40\n");
    // The bit 0x100 must survive the probe: 0x100 | 1 = 0x101. A caller that wants only the
    // sensors found now has to clear the mask first.
    hard_capability_t record = {0, 0x100};
    printed_by([&] { zq_get_hard_capability(&record); });
    EXPECT_EQ(record.sensor_list, 0x101u);
}

TEST_F(HardCapability, ClocksAreEnabledOnlyWhereConfigured)
{
    // Host 2 gets no file at all. That counts as not configured, like the "0" of host 1, and the
    // probe still returns 0.
    clock(0, "24000000\n");
    clock(1, "0\n");
    clock(3, "37125000");
    int32_t ret = -1;
    hard_capability_t record = {};
    printed_by([&] { ret = zq_get_hard_capability(&record); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(clocks_enabled(), (std::vector<int64_t>{0, 3}));
}

TEST_F(HardCapability, UnreadableClockFileEndsTheProbeBeforeTheSensors)
{
    clock(0, "24000000");
    // Unlike a missing file, an empty one is an error. Host 0 comes earlier, so its clock is
    // already enabled when the probe gives up.
    clock(1, ""); // opens, reads nothing
    buses({1});
    board("i2c 1 0x40\n");
    hard_capability_t record = {};
    int32_t ret = 0;
    std::string printed = printed_by([&] { ret = zq_get_hard_capability(&record); });
    EXPECT_EQ(ret, -1);
    EXPECT_NE(printed.find("read fail"), std::string::npos) << printed;
    EXPECT_EQ(record.sensor_list, 0u);
    EXPECT_EQ(clocks_enabled(), std::vector<int64_t>{0});
    // f37 would answer on bus 1, so a count of zero shows that the sensor search was never
    // entered.
    EXPECT_EQ(zq_sim_journal_count_of("zq_i2c_read_byte"), 0);
}

struct BusCase {
    const char *name;
    const char *sensor;
    std::vector<int> buses;
    const char *devices;
    int32_t bus;
};

void PrintTo(const BusCase &c, std::ostream *os) { *os << c.name; }

class HardCapabilityBus : public HardCapability, public ::testing::WithParamInterface<BusCase> {};

// No chip id is written here, so the lookup has to work without one.
TEST_P(HardCapabilityBus, FirstAnsweringRowGivesTheBus)
{
    const BusCase &c = GetParam();
    for (int bus : c.buses) {
        buses({bus});
    }
    board(c.devices);
    EXPECT_EQ(zq_get_sensor_on_which_i2c_bus(c.sensor), c.bus);
}

// Names match in full but without regard to case: "Gc4663" is found, "imx" is not, although
// imx415's address answers. With f37 on both buses the result is 2, so the search does not go by
// ascending bus number.
const BusCase bus_cases[] = {
    {"f37_on_bus_1", "F37", {1, 2}, "i2c 1 0x40\n", 1},
    {"f37_on_both_takes_bus_2", "f37", {1, 2}, "i2c 1 0x40\ni2c 2 0x40\n", 2},
    {"gc4663_mixed_case", "Gc4663", {1, 2}, "i2c 1 0x29\n", 1},
    {"imx415_bv", "IMX415_BV", {2}, "i2c 2 0x36\n", 2},
    {"configured_but_absent", "IMX415", {1, 2}, "i2c 1 0x40\n", -1},
    {"bus_device_missing", "OV8856", {1, 2}, "i2c 3 0x36\n", -1},
    {"unknown_name", "SC031GS", {1, 2, 3}, "i2c 1 0x40\ni2c 2 0x40\n", -1},
    {"name_is_prefix_only", "imx", {2}, "i2c 2 0x1a\n", -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, HardCapabilityBus, ::testing::ValuesIn(bus_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HardCapability, NullArgumentsAreRefused)
{
    EXPECT_EQ(zq_get_sensor_on_which_i2c_bus(nullptr), -1);
    EXPECT_EQ(zq_get_hard_capability(nullptr), -1);
}

} // namespace
