#include "websocket_push.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "log_ctrl.h"
#include "nalu.h"
#include "shm_stream.h"

namespace {

constexpr int32_t kWaitMs = 20;
constexpr int32_t kLagFrames = 10;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// Reader slots of a ring (the writer has slot 0).
constexpr uint32_t kRingUsers = 10;

struct viewer_t {
    ws_client_t *client;
    bool need_key;         // lost an access unit: waits for the next key frame
    uint64_t dropped = 0;  // access units dropped for this page
};

struct channel_t {
    std::string name;  // ring name
    int32_t chn = 0;
    shm_stream_t *ring = nullptr;
    mThread_t thread;
    std::mutex lock;  // viewers
    std::vector<viewer_t> viewers;
};

// Channels being watched; the pages' threads add and remove viewers.
std::mutex s_channels_lock;
std::vector<std::unique_ptr<channel_t>> s_channels;
std::atomic<int32_t> s_viewer_limit{32};
std::atomic<int32_t> s_viewers{0};

bool is_sent_type(int32_t type) { return type == 1 || type == 5 || type == 7 || type == 8; }

// One access unit as frames ready for every page.
struct access_unit_t {
    std::vector<ws_frame_t *> frames;
    uint64_t bytes = 0;
    bool key = false;         // holds an IDR slice
    bool parameters = false;  // holds only SPS/PPS: harmless to a page that waits for a key frame
    ~access_unit_t() {
        for (ws_frame_t *frame : frames) ws_frame_release(frame);
    }
};

// Splits one ring frame into the units the page's decoder takes; SEI and
// delimiters are skipped without losing the picture behind them. false when
// the frame is unusable (memory) or nothing of it is sent.
bool build_unit(mThread_t *descriptor, shm_stream_t *ring, const uint8_t *data, uint32_t length, access_unit_t &au) {
    uint32_t pos = 0;
    bool slices = false;
    while (pos < length) {
        nalu_t nalu = {};
        int32_t step = get_annexb_nalu(data + pos, length - pos, &nalu);
        if (step <= 0) {
            // The line number of this message is fixed, as the console has always shown it.
            printf("[%s][%d] fShmSource: %p data: %p length: %u fNaluLen: %d readers:%d\n", descriptor->name, 82,
                   static_cast<void *>(ring), static_cast<const void *>(data), length,
                   static_cast<int32_t>(pos), shm_stream_readers(ring));
            fflush(stdout);
            break;
        }
        pos += static_cast<uint32_t>(step);
        if (!is_sent_type(nalu.nal_unit_type) || nalu.len == 0) continue;
        uint8_t *payload = nullptr;
        ws_frame_t *frame =
            ws_frame_alloc(WS_OPCODE_BINARY, static_cast<uint64_t>(nalu.len) + sizeof kStartCode, &payload);
        if (frame == nullptr) {
            ZQ_LOGE("no memory for a unit of %u bytes: access unit dropped", nalu.len);
            return false;
        }
        memcpy(payload, kStartCode, sizeof kStartCode);
        memcpy(payload + sizeof kStartCode, nalu.buf, nalu.len);
        au.frames.push_back(frame);
        au.bytes += ws_frame_bytes(frame);
        if (nalu.nal_unit_type == 5) au.key = true;
        if (nalu.nal_unit_type == 1 || nalu.nal_unit_type == 5) slices = true;
    }
    au.parameters = !slices;
    return !au.frames.empty();
}

// Gives the access unit to every viewer that can take it whole.
void deliver(channel_t &channel, const access_unit_t &au, uint64_t pts) {
    std::lock_guard<std::mutex> guard(channel.lock);
    for (viewer_t &v : channel.viewers) {
        if (v.need_key && !au.key && !au.parameters) {
            ++v.dropped;
            continue;
        }
        uint64_t queued = client_queued_bytes(v.client);
        if (queued > 0 && queued + au.bytes > WS_PUSH_QUEUE_BYTES) {
            if (!v.need_key) {
                ZQ_LOGW("page %s lags (%llu bytes wait): frames dropped from pts %llu until a key frame",
                        v.client->client_ip, static_cast<unsigned long long>(queued),
                        static_cast<unsigned long long>(pts));
            }
            ++v.dropped;
            if (!au.parameters) v.need_key = true;
            continue;
        }
        for (ws_frame_t *frame : au.frames) {
            if (client_send_frame(v.client, frame) != 0) break;  // the page is going; its thread ends the push
        }
        if (au.key) v.need_key = false;
    }
}

void log_lag(mThread_t *descriptor, shm_stream_t *ring, const shm_frame_info_t &info, uint32_t length,
             const access_unit_t &au) {
    int32_t remains = shm_stream_remains(ring);
    if (remains <= kLagFrames) return;
    // Named after the thread, not this helper.
    log_ctrl_print(nullptr, LOG_LEVEL_INFO,
                   "[%s][%04d]fShmSource:%p, framer video pts:%llu length:%d fFrameSize:%d remains:%d",
                   descriptor->name, __LINE__, static_cast<void *>(ring), static_cast<unsigned long long>(info.pts),
                   static_cast<int32_t>(length), static_cast<int32_t>(au.bytes), remains);
}

// Under s_channels_lock.
channel_t *find_channel(const char *name) {
    for (auto &channel : s_channels) {
        if (channel->name == name) return channel.get();
    }
    return nullptr;
}

// Under s_channels_lock: the channel that `client` watches, and its viewer index.
channel_t *channel_of(ws_client_t *client, size_t *index) {
    for (auto &channel : s_channels) {
        std::lock_guard<std::mutex> guard(channel->lock);
        for (size_t i = 0; i < channel->viewers.size(); ++i) {
            if (channel->viewers[i].client == client) {
                *index = i;
                return channel.get();
            }
        }
    }
    return nullptr;
}

// Tells a page why it gets no more video.
void tell(ws_client_t *client, int32_t chn, const char *why) {
    char text[128];
    int len = snprintf(text, sizeof text, "{\"kind\":3,\"stream_chn\":%d,\"live_status\":\"%s\"}", chn, why);
    uint8_t *payload = nullptr;
    ws_frame_t *frame = ws_frame_alloc(WS_OPCODE_TEXT, static_cast<uint64_t>(len), &payload);
    if (frame == nullptr) return;
    memcpy(payload, text, static_cast<size_t>(len));
    client_send_frame(client, frame);
    ws_frame_release(frame);
}

// One reader for every page of the channel.
shm_stream_t *open_reader(const char *id, const char *name, uint32_t infos, uint32_t size) {
    shm_stream_t *ring =
        shm_stream_create(id, name, kRingUsers, infos, size, SHM_STREAM_ROLE_READER, SHM_STREAM_TYPE_HEAP);
    if (ring == nullptr) ZQ_LOGW("no reader on ring %s for %s: the pages get no video", name, id);
    return ring;
}

// Under s_channels_lock: stops a channel that nobody watches any more.
void retire(channel_t *channel) {
    mThreadStop(&channel->thread);
    if (channel->ring != nullptr) shm_stream_destory(channel->ring);
    channel->ring = nullptr;
    std::erase_if(s_channels, [channel](const std::unique_ptr<channel_t> &c) { return c.get() == channel; });
}

}  // namespace

extern "C" {

void ws_push_set_viewer_limit(int32_t limit) { s_viewer_limit.store(std::max(limit, 1)); }

int32_t ws_push_viewer_limit(void) { return s_viewer_limit.load(); }

int32_t ws_push_viewers(void) { return s_viewers.load(); }

int32_t ws_push_active(ws_client_t *client) {
    if (client == nullptr) return 0;
    std::lock_guard<std::mutex> guard(s_channels_lock);
    size_t index = 0;
    return channel_of(client, &index) != nullptr ? 1 : 0;
}

int32_t ws_push_start(ws_client_t *client, int32_t chn, const char *id, const char *name, uint32_t infos,
                      uint32_t size) {
    if (client == nullptr || id == nullptr || name == nullptr) return WS_PUSH_NO_READER;
    std::lock_guard<std::mutex> guard(s_channels_lock);
    size_t index = 0;
    if (channel_of(client, &index) != nullptr) return WS_PUSH_ALREADY;
    if (s_viewers.load() >= s_viewer_limit.load()) return WS_PUSH_TOO_MANY_VIEWERS;
    channel_t *channel = find_channel(name);
    if (channel == nullptr) {
        auto created = std::unique_ptr<channel_t>(new (std::nothrow) channel_t());
        if (created == nullptr) return WS_PUSH_NO_READER;
        created->name = name;
        created->chn = chn;
        created->ring = open_reader(id, name, infos, size);
        if (created->ring == nullptr) return WS_PUSH_NO_READER;
        created->thread.user = created.get();
        channel = created.get();
        s_channels.push_back(std::move(created));
        if (mThreadStart(ws_push_stream_thread, &channel->thread, 0) != 0) {
            ZQ_LOGE("push thread for %s not started", name);
            retire(channel);
            return WS_PUSH_NO_READER;
        }
    }
    {
        std::lock_guard<std::mutex> channel_guard(channel->lock);
        // From the next access unit on, as a reader that joins a running stream.
        channel->viewers.push_back({client, false});
    }
    client->push_stream = channel->ring;
    s_viewers.fetch_add(1);
    return WS_PUSH_STARTED;
}

int32_t ws_push_stop(ws_client_t *client) {
    if (client == nullptr) return -1;
    std::lock_guard<std::mutex> guard(s_channels_lock);
    size_t index = 0;
    channel_t *channel = channel_of(client, &index);
    if (channel == nullptr) return 0;
    bool last = false;
    {
        std::lock_guard<std::mutex> channel_guard(channel->lock);
        const viewer_t &v = channel->viewers[index];
        if (v.dropped > 0) {
            ZQ_LOGI("page %s left %s; %llu access units were dropped for it", client->client_ip, channel->name.c_str(),
                    static_cast<unsigned long long>(v.dropped));
        }
        channel->viewers.erase(channel->viewers.begin() + static_cast<std::ptrdiff_t>(index));
        last = channel->viewers.empty();
    }
    client->push_stream = nullptr;
    s_viewers.fetch_sub(1);
    if (last) retire(channel);
    return 0;
}

void ws_push_suspend(void) {
    std::lock_guard<std::mutex> guard(s_channels_lock);
    for (auto &channel : s_channels) {
        mThreadStop(&channel->thread);
        if (channel->ring != nullptr) shm_stream_destory(channel->ring);
        channel->ring = nullptr;
        std::lock_guard<std::mutex> channel_guard(channel->lock);
        for (viewer_t &v : channel->viewers) v.client->push_stream = nullptr;
    }
}

void ws_push_resume(ws_push_ring_fn ring_of) {
    std::lock_guard<std::mutex> guard(s_channels_lock);
    std::vector<channel_t *> gone;
    for (auto &channel : s_channels) {
        if (channel->ring != nullptr) continue;
        char id[SHM_STREAM_ID_LEN] = {};
        char name[SHM_STREAM_NAME_LEN] = {};
        uint32_t infos = 0, size = 0;
        if (ring_of != nullptr && ring_of(channel->chn, id, name, &infos, &size) == 0) {
            channel->name = name;
            channel->ring = open_reader(id, name, infos, size);
        }
        std::lock_guard<std::mutex> channel_guard(channel->lock);
        if (channel->ring != nullptr) {
            // The new stream's first key frame starts each page's picture again.
            channel->thread.~mThread_t();
            new (&channel->thread) mThread_t();
            channel->thread.user = channel.get();
            if (mThreadStart(ws_push_stream_thread, &channel->thread, 0) == 0) {
                for (viewer_t &v : channel->viewers) {
                    v.client->push_stream = channel->ring;
                    v.need_key = true;
                }
                continue;
            }
            shm_stream_destory(channel->ring);
            channel->ring = nullptr;
        }
        ZQ_LOGW("encoder channel %d is not read any more: its %zu pages are told", channel->chn,
                channel->viewers.size());
        for (viewer_t &v : channel->viewers) tell(v.client, channel->chn, WS_PUSH_UNAVAILABLE);
        s_viewers.fetch_sub(static_cast<int32_t>(channel->viewers.size()));
        channel->viewers.clear();
        gone.push_back(channel.get());
    }
    for (channel_t *channel : gone) retire(channel);
}

void *ws_push_stream_thread(void *arg) {
    mThread_t *descriptor = static_cast<mThread_t *>(arg);
    mThreadSetName(descriptor, "ws_push_stream_thread");
    channel_t *channel = static_cast<channel_t *>(descriptor->user);
    shm_stream_t *ring = channel->ring;
    while (descriptor->run.load() == 1) {
        // Wakes on the writer's put; the timeout keeps the run flag polled.
        if (shm_stream_wait(ring, kWaitMs) != 0) continue;
        shm_frame_info_t info;
        uint8_t *data = nullptr;
        uint32_t length = 0;
        if (shm_stream_get(ring, &info, &data, &length) != 0 || data == nullptr) continue;
        access_unit_t au;
        if (!build_unit(descriptor, ring, data, length, au)) continue;
        // Copied out of the ring: the writer must not have reached the bytes meanwhile.
        if (shm_stream_intact(ring) != 1) {
            ZQ_LOGW("fShmSource:%p frame pts:%llu overwritten while read, dropped", static_cast<void *>(ring),
                    static_cast<unsigned long long>(info.pts));
            continue;
        }
        deliver(*channel, au, info.pts);
        log_lag(descriptor, ring, info, length, au);
    }
    mThreadFinish(descriptor);
    return nullptr;
}

}  // extern "C"
