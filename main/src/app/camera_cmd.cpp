// The camera module's commands (ids 0 to 42): all served by the camera handle.
#include <cstring>

#include "camera_handle.h"
#include "log_ctrl.h"
#include "sdk_cmd.h"

namespace {

// The reserved ids are registered too, but the handler has no case for them: they end in its
// default branch, which logs the id and returns -1.
const sdk_cmd_entry cmd_reg[] = {
    {SDK_CMD_CAMERA_PARAM44_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM45_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM46_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM47_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_INIT, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_UNINIT, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_START, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_STOP, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_RESERVED_8, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_RESERVED_9, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM20_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_RESERVED_11, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM18_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM34_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM34_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM36_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM37_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM15_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM15_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_VENC_REQUEST_IDR, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM33_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_RESERVED_21, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_VENC_CHN_PARAM_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_VENC_CHNS_STATUS_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM17_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM40_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM41_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM42_GET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM43_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM5_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM7_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_SNAP_RAW, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_SNAP_YUV, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_SNAP_JPEG, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM54_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_PARAM55_SET, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_GET_CHIP_TYPE, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_SET_BITRATE, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_GET_SENSOR_LIST, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_GET_SOLUTION_CONFIG, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_SET_SOLUTION_CONFIG, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_SAVE_SOLUTION_CONFIG, camera_cmd_impl, 1},
    {SDK_CMD_CAMERA_RECOVERY_SOLUTION_CONFIG, camera_cmd_impl, 1},
};

// Byte offsets in the 304-byte record of CAMERA_PARAM_34 of the six words the
// command carries.
constexpr uint32_t kParam34Size = 304;
// Indexed by the word's position in the payload: payload word 3, at byte 12, belongs at byte 24 of
// the record.
constexpr uint32_t kParam34Offsets[6] = {0, 12, 16, 24, 28, 32};

// The index counts 4-byte words, so index 3 reads bytes 12 to 15. Going through memcpy lets the
// payload have any alignment.
uint32_t read_word(const void *payload, uint32_t index)
{
    uint32_t word;
    memcpy(&word, (const uint8_t *)payload + index * sizeof(word), sizeof(word));
    return word;
}

void write_word(void *payload, uint32_t index, uint32_t word)
{
    memcpy((uint8_t *)payload + index * sizeof(word), &word, sizeof(word));
}

// The length the solution reports back stays in the local variable; callers see only the result
// code, not how many bytes were filled.
int32_t get_into(camera_param_id param, void *payload, uint32_t capacity)
{
    uint32_t length = capacity;
    return camera_handle_param_get(param, payload, &length);
}

// The payload lives only for the call; the solution gets a copy it may keep.
int32_t set_copy(camera_param_id param, const void *payload, uint32_t size)
{
    // 76 bytes is the largest size a caller here passes (CAMERA_PARAM_36). A new command with a
    // bigger record needs this array enlarged, or it gets -1 without reaching the solution.
    uint8_t copy[76];
    if (size > sizeof(copy)) {
        return -1;
    }
    memcpy(copy, payload, size);
    return camera_handle_param_set(param, copy, size);
}

// Reads the whole record into a local buffer and packs its six chosen words side by side into the
// payload, which therefore needs 24 bytes, not 304. When the result is -1 the payload is left
// untouched.
int32_t param34_get(void *payload)
{
    uint8_t record[kParam34Size] = {};
    int32_t ret = get_into(CAMERA_PARAM_34, record, sizeof(record));
    if (ret != -1) {
        for (uint32_t i = 0; i < 6; i++) {
            write_word(payload, i, read_word(record + kParam34Offsets[i], 0));
        }
    }
    return ret;
}

// A read, change and write back: the current record is fetched as CAMERA_PARAM_34, four payload
// words are laid over it, and the result is sent as CAMERA_PARAM_35. Fields the payload does not
// carry keep the values just read.
int32_t param34_set(const void *payload)
{
    uint8_t record[kParam34Size] = {};
    uint32_t length = sizeof(record);
    camera_handle_param_get(CAMERA_PARAM_34, record, &length);
    // Words 1 and 2 of the payload are not carried over.
    const uint32_t from_payload[] = {0, 3, 4, 5};
    for (uint32_t word : from_payload) {
        // Payload words 0, 3, 4 and 5 land at record bytes 0, 24, 28 and 32; bytes 12 and 16 stay
        // as read.
        write_word(record + kParam34Offsets[word], 0, read_word(payload, word));
    }
    // The length comes back from the solution and may exceed the buffer. A reported 400 is cut to
    // 304, so the set is never told to read past the record.
    if (length > sizeof(record)) {
        length = sizeof(record);
    }
    return camera_handle_param_set(CAMERA_PARAM_35, record, length);
}

// Word 0 of the payload says what to read; the answer goes to word 1.
int32_t pair_get(camera_param_id param, void *payload)
{
    // The solution works on a local pair, so word 0 of the caller's payload keeps its value
    // whatever the solution writes there, and word 1 changes only when the result is not -1.
    uint32_t pair[2] = {read_word(payload, 0), 0};
    int32_t ret = get_into(param, pair, sizeof(pair));
    if (ret != -1) {
        write_word(payload, 1, pair[1]);
    }
    return ret;
}

// Names the commands that may come with a null payload; main's shutdown sends stop and uninit that
// way. The reserved ids are listed so that they are reported as unknown commands, not as missing a
// payload. A new command counts as needing one unless it is added here.
bool needs_payload(uint32_t id)
{
    switch (id) {
    case SDK_CMD_CAMERA_INIT:
    case SDK_CMD_CAMERA_UNINIT:
    case SDK_CMD_CAMERA_START:
    case SDK_CMD_CAMERA_STOP:
    case SDK_CMD_CAMERA_PARAM37_SET:
    case SDK_CMD_CAMERA_RESERVED_8:
    case SDK_CMD_CAMERA_RESERVED_9:
    case SDK_CMD_CAMERA_RESERVED_11:
    case SDK_CMD_CAMERA_RESERVED_21:
        return false;
    default:
        return true;
    }
}

} // namespace

extern "C" int32_t camera_cmd_register(void)
{
    for (const sdk_cmd_entry &row : cmd_reg) {
        sdk_cmd_register(row.id, row.handler, row.enable);
    }
    return 0;
}

extern "C" int32_t camera_cmd_impl(uint32_t id, void *payload)
{
    // Runs before the switch so that the cases can use the payload without testing it. Ids above
    // the last camera command skip this test and are reported as unknown by the default branch.
    if (id <= SDK_CMD_CAMERA_RECOVERY_SOLUTION_CONFIG && !payload && needs_payload(id)) {
        ZQ_LOGE("cmd:%u needs a payload", id);
        return -1;
    }
    switch (id) {
    // In the cases that hand the payload straight to get_into, the number is the room the caller
    // must provide: 80 bytes here, 152 for the next one. The solution writes directly into the
    // caller's memory.
    case SDK_CMD_CAMERA_PARAM44_GET: return get_into(CAMERA_PARAM_44, payload, 80);
    case SDK_CMD_CAMERA_PARAM45_GET: return get_into(CAMERA_PARAM_45, payload, 152);
    case SDK_CMD_CAMERA_PARAM46_GET: return get_into(CAMERA_PARAM_46, payload, 80);
    case SDK_CMD_CAMERA_PARAM47_GET: return get_into(CAMERA_PARAM_47, payload, 80);
    case SDK_CMD_CAMERA_INIT: return camera_handle_init();
    case SDK_CMD_CAMERA_UNINIT: return camera_handle_uninit();
    case SDK_CMD_CAMERA_START: return camera_handle_start();
    case SDK_CMD_CAMERA_STOP: return camera_handle_stop();
    case SDK_CMD_CAMERA_PARAM20_SET:
        // The solution's result is dropped: this command reports 0 even when the set was refused.
        set_copy(CAMERA_PARAM_20, payload, 4);
        return 0;
    case SDK_CMD_CAMERA_PARAM18_GET: {
        // Filled locally first, so a result of -1 leaves the payload as it was. Any other result
        // copies all 48 bytes, with zeros where the solution wrote nothing.
        uint8_t local[48] = {};
        int32_t ret = get_into(CAMERA_PARAM_18, local, sizeof(local));
        if (ret != -1) {
            memcpy(payload, local, sizeof(local));
        }
        return ret;
    }
    case SDK_CMD_CAMERA_PARAM34_GET: return param34_get(payload);
    case SDK_CMD_CAMERA_PARAM34_SET: return param34_set(payload);
    case SDK_CMD_CAMERA_PARAM36_SET: return set_copy(CAMERA_PARAM_36, payload, 76);
    // Carries no data: the payload is ignored and the solution gets a null buffer of length 0.
    case SDK_CMD_CAMERA_PARAM37_SET: return camera_handle_param_set(CAMERA_PARAM_37, nullptr, 0);
    case SDK_CMD_CAMERA_PARAM15_GET: {
        uint32_t value = 0;
        int32_t ret = get_into(CAMERA_PARAM_15, &value, sizeof(value));
        // Stricter than the neighbouring gets: the payload is written only on a result of exactly
        // 0, not on everything other than -1.
        if (ret == 0) {
            write_word(payload, 0, value);
        }
        return ret;
    }
    case SDK_CMD_CAMERA_PARAM15_SET: return set_copy(CAMERA_PARAM_15, payload, 4);
    case SDK_CMD_CAMERA_VENC_REQUEST_IDR: return set_copy(CAMERA_PARAM_REQUEST_IDR, payload, 8);
    case SDK_CMD_CAMERA_PARAM33_SET: {
        // The text begins after the first 4 bytes of the payload and must end with a zero. The
        // length passed on leaves that zero out: "abc" at byte 4 is sent with length 3.
        const char *text = (const char *)payload + 4;
        return camera_handle_param_set(CAMERA_PARAM_33, text, (uint32_t)strlen(text));
    }
    case SDK_CMD_CAMERA_VENC_CHN_PARAM_GET: return get_into(CAMERA_PARAM_VENC_CHN_INFO, payload, 60);
    case SDK_CMD_CAMERA_VENC_CHNS_STATUS_GET: return get_into(CAMERA_PARAM_VENC_CHNS_STATUS, payload, 4);
    case SDK_CMD_CAMERA_PARAM17_GET: {
        uint32_t value = 0;
        int32_t ret = get_into(CAMERA_PARAM_17, &value, sizeof(value));
        // Unlike CAMERA_PARAM_15, a failure also writes the payload, as 0, so the caller never
        // reads a stale value.
        write_word(payload, 0, ret == 0 ? value : 0);
        return ret;
    }
    case SDK_CMD_CAMERA_PARAM40_SET: return set_copy(CAMERA_PARAM_40, payload, 8);
    case SDK_CMD_CAMERA_PARAM41_GET: return pair_get(CAMERA_PARAM_41, payload);
    case SDK_CMD_CAMERA_PARAM42_GET: return pair_get(CAMERA_PARAM_42, payload);
    // From here on many sets pass the caller's own pointer instead of a copy made by set_copy, so
    // the payload must stay valid for as long as the solution uses it.
    case SDK_CMD_CAMERA_PARAM43_SET: return camera_handle_param_set(CAMERA_PARAM_43, payload, 4);
    case SDK_CMD_CAMERA_PARAM5_SET: {
        // The payload is a descriptor, not the data: its pointer and length are unpacked and
        // passed on, so the memory it points to must be readable for that length.
        camera_param_data_t record;
        memcpy(&record, payload, sizeof(record));
        return camera_handle_param_set(CAMERA_PARAM_5, record.data, record.length);
    }
    case SDK_CMD_CAMERA_PARAM7_SET:
        // The payload is text ending in a zero, measured without that zero. As with
        // CAMERA_PARAM_20, the result is dropped and the command reports 0.
        camera_handle_param_set(CAMERA_PARAM_7, payload, (uint32_t)strlen((const char *)payload));
        return 0;
    case SDK_CMD_CAMERA_SNAP_RAW: return camera_handle_param_set(CAMERA_PARAM_SNAP_RAW, payload, 4);
    case SDK_CMD_CAMERA_SNAP_YUV: return camera_handle_param_set(CAMERA_PARAM_SNAP_YUV, payload, 4);
    case SDK_CMD_CAMERA_SNAP_JPEG: return camera_handle_param_set(CAMERA_PARAM_SNAP_JPEG, payload, 4);
    case SDK_CMD_CAMERA_PARAM54_SET: return camera_handle_param_set(CAMERA_PARAM_54, payload, 4);
    case SDK_CMD_CAMERA_PARAM55_SET: return camera_handle_param_set(CAMERA_PARAM_55, payload, 4);
    case SDK_CMD_CAMERA_GET_CHIP_TYPE: return get_into(CAMERA_PARAM_CHIP_TYPE, payload, 16);
    case SDK_CMD_CAMERA_SET_BITRATE: return camera_handle_param_set(CAMERA_PARAM_BITRATE, payload, 4);
    case SDK_CMD_CAMERA_GET_SENSOR_LIST:
        // Answers from the hardware probe made during camera init and does not ask the solution;
        // before the first init the value is 0.
        write_word(payload, 0, camera_handle_get_sensor_list());
        return 0;
    // The payload must have room for CAMERA_HANDLE_CONFIG_TEXT_MAX bytes, which cannot be checked
    // here because no size comes with it.
    case SDK_CMD_CAMERA_GET_SOLUTION_CONFIG: return camera_handle_get_solution_config((char *)payload);
    case SDK_CMD_CAMERA_SET_SOLUTION_CONFIG: return camera_handle_set_solution_config((const char *)payload);
    case SDK_CMD_CAMERA_SAVE_SOLUTION_CONFIG: return camera_handle_save_solution_config((const char *)payload);
    case SDK_CMD_CAMERA_RECOVERY_SOLUTION_CONFIG:
        // The payload is output only: it receives the text of the default configuration and needs
        // the same room as for the get above.
        return camera_handle_recovery_solution_config((char *)payload);
    default:
        ZQ_LOGE("unknow cmd:%d", (int)id);
        return -1;
    }
}
