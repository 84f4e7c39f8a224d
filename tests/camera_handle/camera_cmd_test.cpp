/*
 * Drives the camera commands through sdk_cmd_impl and checks what reaches a scripted solution and
 * what comes back to the caller. A test sets the results the script should return, sends a command
 * with a payload, then compares the recorded id, length and bytes with its expectation. Plain
 * pass-through commands are covered by tables, while those that reshape, merge or withhold data
 * have tests of their own. The script keeps its settings between calls within a test, so a result
 * set once holds until it is replaced. Most tests create the camera handle first; the others cover
 * initialisation, refusal and behaviour without a handle.
 */
#include "camera_fixture.h"

#include "sdk_cmd.h"

namespace camera_test {
namespace {

class CameraCmd : public CameraFixture {
protected:
    void SetUp() override
    {
        CameraFixture::SetUp();
        // Registration follows the base set-up and comes before any command, since the tests reach
        // the camera handler through the general sdk_cmd_impl entry.
        camera_cmd_register();
    }

    // Not part of SetUp, because some tests need to begin without a handle. A failed ASSERT
    // returns from this helper only, so the calling test would still run on.
    void with_handle()
    {
        ASSERT_EQ(init_quietly(), 0);
    }
};

// The bytes expected from a scripted get. They depend on both parameter and position, so an answer
// for the wrong id or a shifted copy can show up as a mismatch.
std::vector<uint8_t> pattern(camera_param_id id, uint32_t size)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; i++) {
        bytes[i] = get_pattern(id, i);
    }
    return bytes;
}

// Counts upwards from first and wraps at 256. With size 152 and first 100 the last byte is 251, so
// even the longest get row stays free of repeats.
std::vector<uint8_t> numbered(uint32_t size, uint8_t first)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; i++) {
        bytes[i] = (uint8_t)(first + i);
    }
    return bytes;
}

// Capacity is in bytes and serves twice: as the size of the payload handed in and as the capacity
// the solution must be told.
struct GetRow {
    uint32_t cmd;
    camera_param_id param;
    uint32_t capacity;
};

// Commands that hand the caller's payload straight to param_get.
const GetRow get_rows[] = {
    {SDK_CMD_CAMERA_PARAM44_GET, CAMERA_PARAM_44, 80},
    {SDK_CMD_CAMERA_PARAM45_GET, CAMERA_PARAM_45, 152},
    {SDK_CMD_CAMERA_PARAM46_GET, CAMERA_PARAM_46, 80},
    {SDK_CMD_CAMERA_PARAM47_GET, CAMERA_PARAM_47, 80},
    {SDK_CMD_CAMERA_VENC_CHN_PARAM_GET, CAMERA_PARAM_VENC_CHN_INFO, 60},
    {SDK_CMD_CAMERA_VENC_CHNS_STATUS_GET, CAMERA_PARAM_VENC_CHNS_STATUS, 4},
    {SDK_CMD_CAMERA_GET_CHIP_TYPE, CAMERA_PARAM_CHIP_TYPE, 16},
};

TEST_F(CameraCmd, GetRowsFillThePayloadWithTheirCapacity)
{
    with_handle();
    for (const GetRow &row : get_rows) {
        SCOPED_TRACE("cmd " + std::to_string(row.cmd));
        std::vector<uint8_t> payload = numbered(row.capacity, 100);
        // A different negative result for each row shows that the command returns the solution's
        // own value instead of a fixed error code.
        script().get_result = -(int32_t)row.cmd;
        EXPECT_EQ(sdk_cmd_impl(row.cmd, payload.data()), -(int32_t)row.cmd);
        EXPECT_EQ(script().get_id, row.param);
        EXPECT_EQ(script().get_capacity, row.capacity);
        // The payload is used in both directions: its old content must arrive at the solution
        // before the answer overwrites it.
        EXPECT_EQ(script().get_bytes_in, numbered(row.capacity, 100)) << "the caller's data must reach the solution";
        EXPECT_EQ(payload, pattern(row.param, row.capacity));
    }
}

// One command that forwards its payload unchanged; length is the exact byte count the solution
// must receive.
struct SetRow {
    uint32_t cmd;
    camera_param_id param;
    uint32_t length;
    bool always_zero; // the command hides the solution's result
};

const SetRow set_rows[] = {
    {SDK_CMD_CAMERA_PARAM20_SET, CAMERA_PARAM_20, 4, true},
    {SDK_CMD_CAMERA_PARAM36_SET, CAMERA_PARAM_36, 76, false},
    {SDK_CMD_CAMERA_PARAM15_SET, CAMERA_PARAM_15, 4, false},
    {SDK_CMD_CAMERA_VENC_REQUEST_IDR, CAMERA_PARAM_REQUEST_IDR, 8, false},
    {SDK_CMD_CAMERA_PARAM40_SET, CAMERA_PARAM_40, 8, false},
    {SDK_CMD_CAMERA_PARAM43_SET, CAMERA_PARAM_43, 4, false},
    {SDK_CMD_CAMERA_SNAP_RAW, CAMERA_PARAM_SNAP_RAW, 4, false},
    {SDK_CMD_CAMERA_SNAP_YUV, CAMERA_PARAM_SNAP_YUV, 4, false},
    {SDK_CMD_CAMERA_SNAP_JPEG, CAMERA_PARAM_SNAP_JPEG, 4, false},
    {SDK_CMD_CAMERA_PARAM54_SET, CAMERA_PARAM_54, 4, false},
    {SDK_CMD_CAMERA_PARAM55_SET, CAMERA_PARAM_55, 4, false},
    {SDK_CMD_CAMERA_SET_BITRATE, CAMERA_PARAM_BITRATE, 4, false},
};

TEST_F(CameraCmd, SetRowsPassThePayloadWithTheirLength)
{
    with_handle();
    for (const SetRow &row : set_rows) {
        SCOPED_TRACE("cmd " + std::to_string(row.cmd));
        std::vector<uint8_t> payload = numbered(row.length, (uint8_t)row.cmd);
        // With -5 a forwarded result differs from both 0 and the general -1, so a row marked
        // always_zero is told apart from the others.
        script().set_result = -5;
        EXPECT_EQ(sdk_cmd_impl(row.cmd, payload.data()), row.always_zero ? 0 : -5);
        EXPECT_EQ(script().set_id, row.param);
        EXPECT_EQ(script().set_length, row.length);
        EXPECT_EQ(script().set_bytes, payload);
    }
}

TEST_F(CameraCmd, TextAndRecordSets)
{
    with_handle();
    script().set_result = -1;

    // This command accepts a null payload and forwards it as null with length 0. As -1 is also the
    // scripted result, the recorded id and null flag are what prove that the call got through.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM37_SET, nullptr), -1);
    EXPECT_EQ(script().set_id, (camera_param_id)CAMERA_PARAM_37);
    EXPECT_TRUE(script().set_buffer_null);
    EXPECT_EQ(script().set_length, 0u);

    // The first four bytes are a header that is not forwarded. Of the 12 characters here, the 8 of
    // "osd text" arrive, without the terminating zero.
    char head_and_text[] = "HEADosd text";
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM33_SET, head_and_text), -1);
    EXPECT_EQ(script().set_id, (camera_param_id)CAMERA_PARAM_33);
    EXPECT_EQ(std::string(script().set_bytes.begin(), script().set_bytes.end()), "osd text");

    char text[] = "hello";
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM7_SET, text), 0) << "id 30 reports 0 whatever the result";
    EXPECT_EQ(script().set_id, (camera_param_id)CAMERA_PARAM_7);
    // The length is that of the text alone: 5 for "hello", although the array holds 6 bytes.
    EXPECT_EQ(script().set_length, 5u);

    uint8_t data[3] = {9, 8, 7};
    // The payload is a descriptor holding a pointer and a length, and the solution must get the
    // three bytes it points to, not the descriptor itself.
    camera_param_data_t record = {data, 3};
    script().set_result = 4;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM5_SET, &record), 4);
    EXPECT_EQ(script().set_id, (camera_param_id)CAMERA_PARAM_5);
    EXPECT_EQ(script().set_bytes, (std::vector<uint8_t>{9, 8, 7}));
}

struct CopyOutCase {
    const char *name;
    int32_t result;
    bool copied;
};

// Id 12 copies unless the result is -1 exactly.
const CopyOutCase param18_cases[] = {{"ok", 0, true}, {"minus_one", -1, false}, {"minus_two", -2, true}};

TEST_F(CameraCmd, Param18CopiesUnlessMinusOne)
{
    with_handle();
    for (const CopyOutCase &c : param18_cases) {
        SCOPED_TRACE(c.name);
        // The 0xEE filler makes an untouched payload recognisable, so the -1 case can prove that
        // nothing was copied.
        std::vector<uint8_t> payload(48, 0xEE);
        script().get_result = c.result;
        EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM18_GET, payload.data()), c.result);
        EXPECT_EQ(script().get_capacity, 48u);
        EXPECT_EQ(payload, c.copied ? pattern(CAMERA_PARAM_18, 48) : std::vector<uint8_t>(48, 0xEE));
    }
}

// Reads four bytes in host order through memcpy, which avoids unaligned access. There is no bounds
// check: offset + 4 must not exceed the size of the vector.
uint32_t word_of(const std::vector<uint8_t> &bytes, size_t offset)
{
    uint32_t word;
    memcpy(&word, bytes.data() + offset, 4);
    return word;
}

TEST_F(CameraCmd, Param34GetPicksSixWords)
{
    with_handle();
    const std::vector<uint8_t> record = pattern(CAMERA_PARAM_34, 304);
    uint32_t words[6] = {};
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM34_GET, words), 0);
    EXPECT_EQ(script().get_capacity, 304u);
    // Byte offsets in the 304-byte record for the caller's words 0 to 5. The gaps matter: word 1
    // comes from offset 12 and word 3 from offset 24, so a straight copy of the first 24 bytes
    // would fail.
    const size_t offsets[6] = {0, 12, 16, 24, 28, 32};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(words[i], word_of(record, offsets[i])) << "word " << i;
    }

    // On a failed get the caller's words must keep their old values.
    uint32_t untouched[6] = {1, 2, 3, 4, 5, 6};
    script().get_result = -1;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM34_GET, untouched), -1);
    EXPECT_EQ(untouched[5], 6u);
}

TEST_F(CameraCmd, Param34SetMergesFourWordsIntoTheRecord)
{
    with_handle();
    // A length of 300, below the full 304 bytes, shows that the set uses what the get reported and
    // not the record's size.
    script().get_length_out = 300;
    script().set_result = 3;
    uint32_t words[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM34_SET, words), 3);
    EXPECT_EQ(script().get_id, (camera_param_id)CAMERA_PARAM_34);
    EXPECT_EQ(script().set_id, (camera_param_id)CAMERA_PARAM_35);
    EXPECT_EQ(script().set_length, 300u) << "the length the get left";

    std::vector<uint8_t> expected = pattern(CAMERA_PARAM_34, 300);
    // The command reads the record, overlays words 0, 3, 4 and 5, and writes it back under a
    // different id. Offsets 12 and 16, where the get finds words 1 and 2, must keep the bytes that
    // were read.
    const std::pair<size_t, uint32_t> merged[] = {{0, 0xA0}, {24, 0xA3}, {28, 0xA4}, {32, 0xA5}};
    for (const auto &[offset, word] : merged) {
        memcpy(expected.data() + offset, &word, 4);
    }
    EXPECT_EQ(script().set_bytes, expected) << "words 1 and 2 must not be carried";
}

TEST_F(CameraCmd, Param34SetNeverSendsMoreThanTheRecord)
{
    with_handle();
    // The reported length is far beyond the record, so the command has to cap it at 304 before
    // sending.
    script().get_length_out = 100000;
    uint32_t words[6] = {};
    sdk_cmd_impl(SDK_CMD_CAMERA_PARAM34_SET, words);
    EXPECT_EQ(script().set_length, 304u);
}

TEST_F(CameraCmd, WordGetsOnFailure)
{
    with_handle();
    script().get_result = -1;
    // 77 is a marker for telling an untouched word from one set to 0, as the two commands treat a
    // failed get differently.
    uint32_t param15 = 77;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM15_GET, &param15), -1);
    EXPECT_EQ(param15, 77u) << "id 17 leaves the payload on failure";
    uint32_t param17 = 77;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM17_GET, &param17), -1);
    EXPECT_EQ(param17, 0u) << "id 24 writes 0 on failure";

    script().get_result = 0;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM15_GET, &param15), 0);
    EXPECT_EQ(param15, word_of(pattern(CAMERA_PARAM_15, 4), 0));
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM17_GET, &param17), 0);
    EXPECT_EQ(param17, word_of(pattern(CAMERA_PARAM_17, 4), 0));
}

TEST_F(CameraCmd, PairGetsSendWordZeroAndReturnWordOne)
{
    with_handle();
    const std::pair<uint32_t, camera_param_id> rows[] = {{SDK_CMD_CAMERA_PARAM41_GET, CAMERA_PARAM_41},
                                                         {SDK_CMD_CAMERA_PARAM42_GET, CAMERA_PARAM_42}};
    for (const auto &[cmd, param] : rows) {
        SCOPED_TRACE("cmd " + std::to_string(cmd));
        // Word 0 is the caller's input and word 1 the place for the answer. The scripted get fills
        // all eight bytes, so word 0 keeps its value only if the command copies back word 1 alone.
        uint32_t payload[2] = {0x01020304, 0xFFFF};
        script().get_result = 0;
        EXPECT_EQ(sdk_cmd_impl(cmd, payload), 0);
        EXPECT_EQ(script().get_id, param);
        EXPECT_EQ(script().get_capacity, 8u);
        EXPECT_EQ(word_of(script().get_bytes_in, 0), 0x01020304u);
        EXPECT_EQ(payload[0], 0x01020304u);
        EXPECT_EQ(payload[1], word_of(pattern(param, 8), 4));

        uint32_t untouched[2] = {5, 6};
        script().get_result = -1;
        EXPECT_EQ(sdk_cmd_impl(cmd, untouched), -1);
        EXPECT_EQ(untouched[1], 6u);
    }
}

TEST_F(CameraCmd, LifecycleRows)
{
    // Starts at -1 so that the expected 0 can only come from the command. No handle is made
    // beforehand, because this test checks that the init command does it.
    int32_t ret = -1;
    printed_by([&] { ret = sdk_cmd_impl(SDK_CMD_CAMERA_INIT, nullptr); });
    EXPECT_EQ(ret, 0) << "id 4 without a configuration loads it first";
    EXPECT_EQ(g_zq_cfg_is_load, 1);
    script().start_result = -9;
    // The start failure is passed on, yet stop and uninit still work afterwards and the handle
    // ends up null.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_START, nullptr), -9);
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_STOP, nullptr), 0);
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_UNINIT, nullptr), 0);
    EXPECT_EQ(g_camera_handle, nullptr);
    // The order is part of the check: parameters are initialised before the solution itself, and a
    // failed start is still recorded.
    EXPECT_EQ(script().calls,
              (std::vector<std::string>{"init_param", "init", "start", "stop", "uninit"}));
}

TEST_F(CameraCmd, RowsThatAnswerWithoutAHandle)
{
    uint32_t word = 1234;
    // The two sets that hide the solution's result report 0 even with no solution to call.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM20_SET, &word), 0);
    char text[] = "x";
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM7_SET, text), 0);
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM15_GET, &word), -1);
    EXPECT_EQ(word, 1234u);
    // Without a handle the two word gets behave as they do on a failed get: the first left 1234 in
    // place, this one writes 0.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_PARAM17_GET, &word), -1);
    EXPECT_EQ(word, 0u);
    // Reset to a non-zero value, since the previous get left 0 and an untouched word would
    // otherwise pass the check below.
    word = 99;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_GET_SENSOR_LIST, &word), 0);
    EXPECT_EQ(word, 0u);
    EXPECT_TRUE(script().calls.empty());
}

TEST_F(CameraCmd, SensorListAndConfigurationRows)
{
    std::filesystem::create_directories(board() / "dev");
    // Both the device nodes and their board entries are in place before the handle is created;
    // together they yield the mask 3, its two lowest bits.
    std::ofstream(board() / "dev" / "i2c-1") << "";
    std::ofstream(board() / "dev" / "i2c-2") << "";
    std::ofstream(board() / "board.txt") << "i2c 1 0x40\ni2c 2 0x1a\n";
    with_handle();
    uint32_t mask = 0;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_GET_SENSOR_LIST, &mask), 0);
    EXPECT_EQ(mask, 3u);

    // The command receives only a pointer and no size, so the buffer is given the full maximum for
    // configuration text.
    std::vector<char> buffer(CAMERA_HANDLE_CONFIG_TEXT_MAX, 0);
    char set_text[] = R"({"disp_dev":2})";
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_SET_SOLUTION_CONFIG, set_text), 0);
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_GET_SOLUTION_CONFIG, buffer.data()), 0);
    EXPECT_NE(std::string(buffer.data()).find("\"disp_dev\":\t2"), std::string::npos) << buffer.data();
    // Saving uses 3 where the earlier set used 2, so the file check cannot pass on the previously
    // set value.
    char save_text[] = R"({"disp_dev":3})";
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_SAVE_SOLUTION_CONFIG, save_text), 0);
    std::ifstream file(root_ / "test_data" / "zq_config.json");
    std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("\"disp_dev\":\t3"), std::string::npos) << saved;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_RECOVERY_SOLUTION_CONFIG, buffer.data()), 0);
    EXPECT_NE(std::string(buffer.data()).find("\"solution_id\":\t2"), std::string::npos) << buffer.data();
}

TEST_F(CameraCmd, ReservedAndForeignIdsAreRefused)
{
    const uint32_t ids[] = {SDK_CMD_CAMERA_RESERVED_8, SDK_CMD_CAMERA_RESERVED_9, SDK_CMD_CAMERA_RESERVED_11,
                            SDK_CMD_CAMERA_RESERVED_21};
    for (uint32_t id : ids) {
        // Starting from 0 ensures that the -1 comes from the call; the printed text must also name
        // the handler and the refused id.
        int32_t ret = 0;
        std::string printed = printed_by([&] { ret = sdk_cmd_impl(id, nullptr); });
        EXPECT_EQ(ret, -1) << id;
        EXPECT_NE(printed.find("[camera_cmd_impl]"), std::string::npos) << printed;
        EXPECT_NE(printed.find("unknow cmd:" + std::to_string(id)), std::string::npos) << printed;
    }
    // An id of another module, sent to this handler directly.
    int32_t ret = 0;
    // Calling camera_cmd_impl directly bypasses sdk_cmd_impl, so the camera handler itself has to
    // refuse the id, which prints as 69.
    std::string printed = printed_by([&] { ret = camera_cmd_impl(SDK_CMD_RTSP_SERVER_INIT, nullptr); });
    EXPECT_EQ(ret, -1);
    EXPECT_NE(printed.find("unknow cmd:69"), std::string::npos) << printed;
}

TEST_F(CameraCmd, MissingPayloadIsRefusedNotDereferenced)
{
    // With a handle present, a refusal is due to the null payload and not to a missing camera.
    // SDK_CMD_CAMERA_PARAM37_SET is left out because null is valid there.
    with_handle();
    const uint32_t ids[] = {SDK_CMD_CAMERA_PARAM44_GET, SDK_CMD_CAMERA_PARAM20_SET, SDK_CMD_CAMERA_PARAM18_GET,
                            SDK_CMD_CAMERA_PARAM34_SET, SDK_CMD_CAMERA_PARAM33_SET, SDK_CMD_CAMERA_PARAM5_SET,
                            SDK_CMD_CAMERA_PARAM7_SET, SDK_CMD_CAMERA_GET_SENSOR_LIST,
                            SDK_CMD_CAMERA_GET_SOLUTION_CONFIG, SDK_CMD_CAMERA_SET_SOLUTION_CONFIG};
    for (uint32_t id : ids) {
        int32_t ret = 0;
        printed_by([&] { ret = sdk_cmd_impl(id, nullptr); });
        EXPECT_EQ(ret, -1) << id;
    }
    // The whole call list must be empty, which also requires that with_handle leaves no entries in
    // it.
    EXPECT_TRUE(script().calls.empty());
}

} // namespace
} // namespace camera_test
