// Dispatch rules of the command bus, with handlers of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk_cmd.h"

namespace {

// What the handlers saw last. The fields are atomic because the concurrent test has eight threads
// running echo_handler at once.
struct call_record_t {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> last_id{0};
    std::atomic<void *> last_payload{nullptr};
};

// Shared by the plain-function handlers, which have no other place to report to; the fixture
// zeroes it around each test.
call_record_t s_record;

// Result = a value the test can tell apart from the bus's own -1.
int32_t echo_handler(uint32_t id, void *payload) {
    s_record.calls++;
    s_record.last_id = id;
    s_record.last_payload = payload;
    return static_cast<int32_t>(id) * 10 + 7;
}

// Returns a negative number other than -1, so a result passed on unchanged can be told from the
// bus's own refusal.
int32_t failing_handler(uint32_t id, void *payload) {
    s_record.calls++;
    s_record.last_id = id;
    s_record.last_payload = payload;
    return -3001;
}

int32_t payload_writer(uint32_t, void *payload) {
    *static_cast<uint32_t *>(payload) = 0xC0FFEEu;
    return 0;
}

// The registry and s_record outlive a single test, so both are emptied before and after each one.
class SdkCmd : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // Also visits ids that were not registered, which relies on unregistering an empty slot
        // being harmless.
        for (uint32_t id = 0; id < SDK_CMD_MAX; ++id) {
            sdk_cmd_unregister(id);
        }
        s_record.calls = 0;
        s_record.last_id = 0;
        s_record.last_payload = nullptr;
    }
};

// One row: what to register, what the dispatch should return, and whether the handler should have
// run.
struct DispatchCase {
    const char *name;
    uint32_t id;
    sdk_cmd_handler_t handler;  // registered at `id` unless null_slot
    int32_t enable;
    bool null_slot;
    int32_t expected;
    bool reaches_handler;
};

TEST_F(SdkCmd, DispatchTable) {
    // echo_handler's expected values are id * 10 + 7: id 0 gives 7, id 77 gives 777 and id 172
    // gives 1727. Renumbering the commands therefore breaks these rows.
    const DispatchCase cases[] = {
        {"first id", SDK_CMD_CAMERA_PARAM44_GET, echo_handler, 1, false, 7, true},
        {"last id", SDK_CMD_WEBSOCKET_SEND_MESSAGE, echo_handler, 1, false, 1727, true},
        {"rtsp id", SDK_CMD_RTSP_SERVER_ADD_SMS, echo_handler, 1, false, 777, true},
        {"negative result unchanged", SDK_CMD_CAMERA_INIT, failing_handler, 1, false, -3001, true},
        {"disabled slot", SDK_CMD_CAMERA_START, echo_handler, 0, false, -1, false},
        {"enable must be exactly 1", SDK_CMD_CAMERA_STOP, echo_handler, 2, false, -1, false},
        {"enabled without handler", SDK_CMD_CAMERA_UNINIT, nullptr, 1, false, -1, false},
        {"id of no module", 50, nullptr, 0, true, -1, false},
        {"gap after rtsp", 100, nullptr, 0, true, -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share the registry and the call counter, so each starts from an empty state.
        clear();
        if (!c.null_slot) {
            ASSERT_EQ(sdk_cmd_register(c.id, c.handler, c.enable), 0);
        }
        int payload = 0;
        EXPECT_EQ(sdk_cmd_impl(c.id, &payload), c.expected);
        // The count separates a refusal from a handler that ran but whose result was lost.
        EXPECT_EQ(s_record.calls.load(), c.reaches_handler ? 1 : 0);
        if (c.reaches_handler) {
            EXPECT_EQ(s_record.last_id.load(), c.id);
            // Comparing addresses shows that the bus hands on the caller's own pointer and not a
            // copy.
            EXPECT_EQ(s_record.last_payload.load(), &payload);
        }
    }
}

TEST_F(SdkCmd, IdsPastTheRegistryAreRefusedWithAMessage) {
    ASSERT_EQ(sdk_cmd_register(SDK_CMD_WEBSOCKET_SEND_MESSAGE, echo_handler, 1), 0);
    // The first id past the end, two further ones and the largest positive int32.
    const uint32_t ids[] = {SDK_CMD_MAX, 174, 1000, 0x7FFFFFFFu};
    for (uint32_t id : ids) {
        ::testing::internal::CaptureStdout();
        int32_t result = sdk_cmd_impl(id, nullptr);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, -1) << id;
        // The output is compared in full, so the spelling and the newline of the message are part
        // of what is checked.
        EXPECT_EQ(out, "sdk_cmd_impl unknow cmd:" + std::to_string(id) + "\n");
    }
    EXPECT_EQ(s_record.calls.load(), 0);
}

TEST_F(SdkCmd, RegisterAndUnregisterStayInsideTheRegistry) {
    // Writing slot 173 would land past the array; the neighbours must be untouched.
    ASSERT_EQ(sdk_cmd_register(SDK_CMD_WEBSOCKET_SEND_MESSAGE, echo_handler, 1), 0);
    EXPECT_EQ(sdk_cmd_register(SDK_CMD_MAX, failing_handler, 1), -1);
    // 0xFFFFFFFF would be -1 in a signed comparison and slip under an upper bound.
    EXPECT_EQ(sdk_cmd_register(0xFFFFFFFFu, failing_handler, 1), -1);
    EXPECT_EQ(sdk_cmd_unregister(SDK_CMD_MAX), -1);
    EXPECT_EQ(sdk_cmd_unregister(0xFFFFFFFFu), -1);
    // The last slot still answers 172 * 10 + 7; had a refused call landed there, the result would
    // be -3001 or -1.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_WEBSOCKET_SEND_MESSAGE, nullptr), 1727);
}

TEST_F(SdkCmd, UnregisterWithdrawsAndReRegisterRestores) {
    ASSERT_EQ(sdk_cmd_register(SDK_CMD_CAMERA_SNAP_JPEG, echo_handler, 1), 0);
    ASSERT_EQ(sdk_cmd_register(SDK_CMD_CAMERA_SNAP_YUV, echo_handler, 1), 0);
    EXPECT_EQ(sdk_cmd_unregister(SDK_CMD_CAMERA_SNAP_JPEG), 0);
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_SNAP_JPEG, nullptr), -1);
    // The neighbour, id 32, still answers 327 after the slot next to it was withdrawn.
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_SNAP_YUV, nullptr), 327);
    EXPECT_EQ(sdk_cmd_unregister(SDK_CMD_CAMERA_SNAP_JPEG), 0);  // twice is harmless
    ASSERT_EQ(sdk_cmd_register(SDK_CMD_CAMERA_SNAP_JPEG, failing_handler, 1), 0);
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_SNAP_JPEG, nullptr), -3001);
    // One call reached the YUV handler and one the re-registered JPEG handler; the call to the
    // withdrawn slot did not count.
    EXPECT_EQ(s_record.calls.load(), 2);
}

// The return value and the data travel separately: 0 comes back as the result while the handler
// fills the caller's variable through the pointer.
TEST_F(SdkCmd, HandlerWritesIntoTheCallersPayload) {
    ASSERT_EQ(sdk_cmd_register(SDK_CMD_CAMERA_VENC_CHNS_STATUS_GET, payload_writer, 1), 0);
    uint32_t mask = 0;
    EXPECT_EQ(sdk_cmd_impl(SDK_CMD_CAMERA_VENC_CHNS_STATUS_GET, &mask), 0);
    EXPECT_EQ(mask, 0xC0FFEEu);
}

TEST_F(SdkCmd, ConcurrentSendersRunOnTheirOwnThreads) {
    // Filled before the threads start, read without a lock afterwards.
    for (uint32_t id = SDK_CMD_WEBSOCKET_INIT; id < SDK_CMD_MAX; ++id) {
        ASSERT_EQ(sdk_cmd_register(id, echo_handler, 1), 0);
    }
    constexpr int kThreads = 8;
    constexpr int kCalls = 500;
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&wrong, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Spreads the threads over eight neighbouring ids: thread 3 in its call 6 uses
                // offset (3 + 6) % 8 = 1. Fewer than eight ids from SDK_CMD_WEBSOCKET_INIT on
                // would produce refusals, counted as wrong.
                uint32_t id = SDK_CMD_WEBSOCKET_INIT + static_cast<uint32_t>((t + i) % 8);
                if (sdk_cmd_impl(id, nullptr) != static_cast<int32_t>(id) * 10 + 7) {
                    wrong++;
                }
            }
        });
    }
    for (auto &sender : senders) {
        sender.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // 8 * 500 = 4000 calls; a lost or doubled dispatch would show here even if the results looked
    // right.
    EXPECT_EQ(s_record.calls.load(), kThreads * kCalls);
}

}  // namespace
