#include "websocket_push.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log_ctrl.h"
#include "nalu.h"
#include "shm_stream.h"
#include "ws_connection.h"

namespace {

constexpr int32_t kWaitMs = 20;
constexpr int32_t kLagFrames = 10;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

bool is_sent_type(int32_t type) { return type == 1 || type == 5 || type == 7 || type == 8; }

enum class Sent { ok, overwritten, failed };

// Copies the unit behind a four-byte start code into the outgoing message and
// checks that the writer did not reach the bytes meanwhile, before sending:
// a page never receives a torn unit.
Sent send_unit(ws_client_t *client, shm_stream_t *ring, const nalu_t &nalu) {
    ws_message_t *message = message_new();
    uint64_t len = static_cast<uint64_t>(nalu.len) + sizeof kStartCode;
    char *payload = static_cast<char *>(malloc(len + 1));
    if (message == nullptr || payload == nullptr) {
        free(message);
        free(payload);
        return Sent::failed;
    }
    memcpy(payload, kStartCode, sizeof kStartCode);
    memcpy(payload + sizeof kStartCode, nalu.buf, nalu.len);
    payload[len] = '\0';
    message->msg = payload;
    message->len = len;
    Sent sent = Sent::ok;
    if (shm_stream_intact(ring) != 1) {
        sent = Sent::overwritten;
    } else if (encodeBinary(message) != 0 || list_multicast_one(nullptr, client, message) != 0) {
        sent = Sent::failed;
    }
    message_free(message);
    free(message);
    return sent;
}

// Sends the SPS, PPS and slices of one access unit, in order. Other units
// (SEI, access unit delimiters) are not for the page's decoder and are
// skipped without losing the picture behind them.
void push_frame(mThread_t *descriptor, ws_client_t *client, shm_stream_t *ring, const shm_frame_info_t &info,
                const uint8_t *data, uint32_t length) {
    uint32_t pos = 0;
    bool lag_logged = false;
    while (pos < length) {
        nalu_t nalu = {};
        int32_t step = get_annexb_nalu(data + pos, length - pos, &nalu);
        if (step <= 0) {
            // The line number of this message is fixed, as the console has always shown it.
            printf("[%s][%d] fShmSource: %p data: %p length: %u fNaluLen: %d readers:%d\n", descriptor->name, 82,
                   static_cast<void *>(ring), static_cast<const void *>(data), length,
                   static_cast<int32_t>(pos), shm_stream_readers(ring));
            fflush(stdout);
            return;
        }
        pos += static_cast<uint32_t>(step);
        if (!is_sent_type(nalu.nal_unit_type) || nalu.len == 0) continue;
        Sent sent = send_unit(client, ring, nalu);
        if (sent == Sent::overwritten) {
            ZQ_LOGW("fShmSource:%p frame pts:%llu overwritten while sent, dropped", static_cast<void *>(ring),
                    static_cast<unsigned long long>(info.pts));
            return;
        }
        if (sent == Sent::failed) return;
        if ((nalu.nal_unit_type == 1 || nalu.nal_unit_type == 5) && !lag_logged) {
            int32_t remains = shm_stream_remains(ring);
            if (remains > kLagFrames) {
                lag_logged = true;
                // Named after the thread, not this helper.
                log_ctrl_print(nullptr, LOG_LEVEL_INFO,
                               "[%s][%04d]fShmSource:%p, framer video pts:%llu length:%d fFrameSize:%d remains:%d",
                               descriptor->name, __LINE__, static_cast<void *>(ring),
                               static_cast<unsigned long long>(info.pts), static_cast<int32_t>(length),
                               static_cast<int32_t>(nalu.len), remains);
            }
        }
    }
}

}  // namespace

extern "C" void *ws_push_stream_thread(void *arg) {
    mThread_t *descriptor = static_cast<mThread_t *>(arg);
    mThreadSetName(descriptor, "ws_push_stream_thread");
    ws_client_t *client = static_cast<ws_client_t *>(descriptor->user);
    shm_stream_t *ring = client->push_stream;
    while (descriptor->run.load() == 1) {
        if (ring == nullptr) {
            usleep(kWaitMs * 1000);
            continue;
        }
        // Wakes on the writer's put; the timeout keeps the run flag polled.
        if (shm_stream_wait(ring, kWaitMs) != 0) continue;
        shm_frame_info_t info;
        uint8_t *data = nullptr;
        uint32_t length = 0;
        if (shm_stream_get(ring, &info, &data, &length) != 0 || data == nullptr) continue;
        push_frame(descriptor, client, ring, info, data, length);
    }
    if (ring != nullptr) shm_stream_destory(ring);
    client->push_stream = nullptr;
    mThreadFinish(descriptor);
    return nullptr;
}
