// VIN block of the simulator. A started pipe whose device is enabled produces
// NV12 pictures of the MIPI host's size at its frame rate, paced by the clock,
// and hands them by reference to the VPS group bound to it and to
// KR_VIN_GetChnFrame callers.
#include "kr_vin.h"

#include <string.h>

#include "sim_core.h"

namespace zq_sim {

namespace {

// The link between a device and a pipe is kept only on this side, as an index or -1, so finding a
// pipe's device means scanning the array. A mipi_host of -1 makes the pipe fall back to its own
// attributes.
struct Dev {
    bool configured = false;  // SetDevAttr done
    bool enabled = false;
    int32_t mipi_host = -1;
    uint32_t vc_count = 0;
    int32_t pipe = -1;
    kr_vin_dev_attr_t attr{};
};

// Holds a thread and an atomic and so can't be assigned as a whole; vin_reset clears it field by
// field, and a new field needs its own line there.
struct Pipe {
    bool created = false;
    bool started = false;
    bool chn_set[KR_VIN_CHN_MAX] = {};
    bool chn_enabled[KR_VIN_CHN_MAX] = {};
    kr_vin_pipe_attr_t attr{};
    kr_vin_dis_attr_t dis{};
    kr_vin_dis_callback_t dis_callback{};
    std::thread producer;
    // Atomic because the producer tests it without the lock, yet a stop changes it under the lock
    // so that a producer about to wait can't miss the change.
    std::atomic<bool> run{false};
    std::deque<PicRef> frames;  // newest pictures for KR_VIN_GetChnFrame
    PicRef latest;
    // Counts pictures over the pipe's life and is not cleared by a stop; wait_frame compares it
    // with an earlier value to recognise a new picture.
    uint32_t produced = 0;
    uint32_t held = 0;  // pictures given out and not yet released
    // Shared by the producer, which sleeps on it until the next picture is due, and by callers
    // waiting for a picture. Wake-ups therefore use notify_all: a single one could reach the wrong
    // kind of waiter.
    std::condition_variable cv;
};

struct VinState {
    std::mutex lock;  // guards all devices and pipes
    Dev devs[KR_VIN_DEV_MAX];
    Pipe pipes[KR_VIN_PIPE_MAX];
};

// Allocated once and never freed, so a producer still running at process exit doesn't find its
// mutex or pipe destroyed.
VinState &vin() {
    static VinState *s = new VinState;
    return *s;
}

// When nobody fetches, the oldest picture is dropped, so a late caller gets one of the two newest.
constexpr size_t kQueuedFrames = 2;
// Processed and raw pictures count together: with 5 of one and 3 of the other still out, the next
// request returns KR_ERR_BUSY.
constexpr uint32_t kMaxHeld = 8;  // the pipe's buffers: a caller holding more gets none

// Geometry of what the pipe receives: its device's MIPI host, else its own attributes.
bool pipe_geometry(uint32_t p, uint32_t *w, uint32_t *h, uint32_t *fps, uint32_t *vcs) {
    int32_t host = -1;
    uint32_t pw = 0, ph = 0;
    {
        // Only the copies are made under the lock; the host is queried after it is dropped.
        std::lock_guard<std::mutex> g(vin().lock);
        for (const Dev &d : vin().devs)
            if (d.pipe == int32_t(p)) host = d.mipi_host;
        pw = vin().pipes[p].attr.width;
        ph = vin().pipes[p].attr.height;
    }
    if (host >= 0 && mipi_host_geometry(uint32_t(host), w, h, fps, vcs)) return true;
    // Without a host the pipe's own size has to be at least 16x16. It is rounded down to even
    // because NV12 shares chroma between 2x2 pixels: 1921x1081 becomes 1920x1080.
    if (pw < 16 || ph < 16) return false;
    *w = pw & ~1u;
    *h = ph & ~1u;
    *fps = 30;
    *vcs = 1;
    return true;
}

// Expects the caller to hold the VIN lock, as it reads the devices without taking it.
bool dev_of_pipe_enabled(uint32_t p) {
    for (const Dev &d : vin().devs)
        if (d.pipe == int32_t(p) && d.enabled) return true;
    return false;
}

// Frame ids and time stamps follow the sensor's own clock: picture n of the
// stream was exposed at start + n periods, also when a slow machine makes the
// simulator skip some (their ids are then missing, as frames an ISP dropped).
void produce(uint32_t p, uint32_t w, uint32_t h, uint32_t fps) {
    name_thread("vin", p);
    Pipe &pipe = vin().pipes[p];
    // Whole nanoseconds: 30 frames a second give 33333333.
    const int64_t period_ns = 1000000000LL / fps;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t start_us = board_time_us();
    uint64_t slot = 0;
    while (pipe.run.load()) {
        auto due = start + std::chrono::nanoseconds(int64_t(slot) * period_ns);
        auto now = std::chrono::steady_clock::now();
        if (now < due) {
            // One wake-up a frame; a stop ends the wait at once.
            std::unique_lock<std::mutex> lk(vin().lock);
            // The wait releases the VIN lock, so other calls go on meanwhile. The loop then starts
            // over and computes the time again instead of trusting the wake-up.
            pipe.cv.wait_until(lk, due, [&] { return !pipe.run.load(); });
            continue;
        }
        // Example at 30 fps: slot 1 is due at 33.3 ms but the clock shows 100 ms, so behind is 2
        // and slot becomes 3. The picture gets id 4 and a time stamp 99999 us after the start; ids
        // 2 and 3 never appear.
        uint64_t behind = uint64_t((now - due).count() / period_ns);
        slot += behind;  // fell behind: keep the pace, skip the backlog
        uint32_t frame_id = uint32_t(slot + 1);
        uint64_t pts = start_us + slot * uint64_t(period_ns) / 1000;
        ++slot;
        bool enabled;
        kr_vin_dis_callback_t cb{};
        bool dis;
        {
            // Device state and callback are copied for each picture, so enabling a device or
            // changing the DIS settings takes effect on a running pipe. Drawing then happens
            // without the lock.
            std::lock_guard<std::mutex> g(vin().lock);
            enabled = dev_of_pipe_enabled(p);
            cb = pipe.dis_callback;
            dis = (pipe.dis.dis_flags & KR_VIN_DIS_CALLBACK) != 0;
        }
        // The slot has already advanced, so a disabled device, or a failed allocation below, costs
        // this picture only. Ids keep counting through the gap and the loop sleeps until the next
        // slot.
        if (!enabled) continue;
        PicRef pic = pic_alloc(w, h, true);
        if (!pic) continue;
        pic->frame_id = frame_id;
        pic->pts = pts;
        scene_render(pic.get(), pic->frame_id);
        {
            std::lock_guard<std::mutex> g(vin().lock);
            if (!pipe.run.load()) break;  // stopped while drawing: nothing may leak into the next start
            pipe.frames.push_back(pic);
            while (pipe.frames.size() > kQueuedFrames) pipe.frames.pop_front();
            pipe.latest = pic;
            ++pipe.produced;
        }
        pipe.cv.notify_all();
        // Both channel endpoints receive the same picture by reference, and the lock is no longer
        // held, so a slow destination doesn't block other VIN calls.
        deliver(Endpoint{KR_ID_VIN, p, 0}, pic);
        deliver(Endpoint{KR_ID_VIN, p, 1}, pic);
        // The callback runs on the producer thread, so the time it takes delays the next picture.
        // It gets a zeroed result and channel 0.
        if (dis && cb.dis_callback) {
            kr_vin_dis_result_t result{};
            cb.dis_callback(p, 0, &result);
        }
    }
}

// Stops the producer; called without the VIN lock held.
void stop_producer(uint32_t p) {
    Pipe &pipe = vin().pipes[p];
    std::thread t;
    {
        std::lock_guard<std::mutex> g(vin().lock);
        pipe.run = false;
        // Moving the thread out under the lock leaves the pipe with an empty one, so a second stop
        // finds nothing to join. For a pipe that was never started this whole function does
        // nothing harmful.
        t = std::move(pipe.producer);
        pipe.started = false;
        pipe.frames.clear();
        pipe.latest.reset();
    }
    pipe.cv.notify_all();
    // The join has to happen without the lock, because the producer takes it before it can see the
    // stop and leave.
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> g(vin().lock);
    pipe.frames.clear();
    pipe.latest.reset();
}

// Checks the id, then runs fn with the VIN lock held. The mutex is not recursive, so fn must not
// call anything that locks it again, such as pipe_geometry or stop_producer.
template <typename Fn>
int32_t with_dev(uint32_t dev_id, Fn fn) {
    if (dev_id >= KR_VIN_DEV_MAX) return KR_ERR_INVALID_ID;
    std::lock_guard<std::mutex> g(vin().lock);
    return fn(vin().devs[dev_id]);
}

// The pipe counterpart of with_dev, with the same rule for fn. It does not test created; each
// caller does that.
template <typename Fn>
int32_t with_pipe(uint32_t pipe_id, Fn fn) {
    if (pipe_id >= KR_VIN_PIPE_MAX) return KR_ERR_INVALID_ID;
    std::lock_guard<std::mutex> g(vin().lock);
    return fn(vin().pipes[pipe_id]);
}

// Waits for a picture newer than `seen` (or a queued one with take_queued).
int32_t wait_frame(uint32_t p, int32_t timeout_ms, bool take_queued, PicRef *out) {
    if (p >= KR_VIN_PIPE_MAX) return KR_ERR_INVALID_ID;
    Pipe &pipe = vin().pipes[p];
    std::unique_lock<std::mutex> lock(vin().lock);
    if (!pipe.created) return KR_ERR_UNEXIST;
    if (!pipe.started) return KR_ERR_NOT_PERM;
    if (pipe.held >= kMaxHeld) return KR_ERR_BUSY;
    // Taken under the same lock as the wait, so a picture stored from here on is noticed. If 41
    // pictures were produced before the call, it returns when the count differs from 41.
    uint32_t seen = pipe.produced;
    Deadline deadline(timeout_ms);
    bool got = deadline.wait(lock, pipe.cv, [&] {
        return !pipe.started || (take_queued ? !pipe.frames.empty() : pipe.produced != seen);
    });
    // Tested before the timeout, since a stop also ends the wait and may have emptied the queue
    // that is read below.
    if (!pipe.started) return KR_ERR_NOT_PERM;
    if (!got) return KR_ERR_TIMEOUT;
    if (take_queued) {
        *out = pipe.frames.front();
        pipe.frames.pop_front();
    } else {
        *out = pipe.latest;
    }
    // Counted even though the caller has not built its buffer yet; a caller that fails afterwards
    // has to give the count back, as KR_VIN_GetDevFrame does.
    ++pipe.held;
    return 0;
}

// Holds of processed and of raw pictures: each comes back by its own release call.
constexpr uint32_t kProcessedHold = 0, kRawHold = 1;

// The hold's owner is made of block, pipe and kind, so a raw picture passed to the processed
// release call, or a picture of another pipe, is refused. The channel is only checked for range.
int32_t release_frame(uint32_t pipe_id, uint32_t chn_id, kr_image_buf_t *buffer, uint32_t kind) {
    if (!buffer) return KR_ERR_NULL_PTR;
    if (pipe_id >= KR_VIN_PIPE_MAX || chn_id >= KR_VIN_CHN_MAX) return KR_ERR_INVALID_ID;
    if (!hold_release(buffer->priv, hold_owner(KR_ID_VIN, pipe_id, kind))) return KR_ERR_ILLEGAL_PARAM;
    {
        std::lock_guard<std::mutex> g(vin().lock);
        // The count may already be zero, because vin_reset clears it while callers still have
        // pictures; the test keeps it from wrapping round to a huge value that would block every
        // later request.
        if (vin().pipes[pipe_id].held) --vin().pipes[pipe_id].held;
    }
    buffer->priv = nullptr;
    return 0;
}

}  // namespace

// Producers are stopped first, without the lock, so that no thread is using a pipe while its
// fields are cleared.
void vin_reset() {
    for (uint32_t p = 0; p < KR_VIN_PIPE_MAX; ++p) stop_producer(p);
    std::lock_guard<std::mutex> g(vin().lock);
    for (Dev &d : vin().devs) d = Dev{};
    for (Pipe &p : vin().pipes) {
        p.created = false;
        memset(p.chn_set, 0, sizeof(p.chn_set));
        memset(p.chn_enabled, 0, sizeof(p.chn_enabled));
        p.attr = {};
        p.dis = {};
        p.dis_callback = {};
        p.produced = 0;
        p.held = 0;
    }
}

}  // namespace zq_sim

using namespace zq_sim;

extern "C" {

int32_t KR_VIN_SetMipiBindDev(uint32_t dev_id, uint32_t mipi_host_index) {
    return call(__func__, {dev_id, mipi_host_index}, [&] {
        return with_dev(dev_id, [&](Dev &d) -> int32_t {
            if (mipi_host_index >= 4) return KR_ERR_INVALID_ID;
            d.mipi_host = int32_t(mipi_host_index);
            return 0;
        });
    });
}

// Starts the count of virtual channels again at 1, whatever was added before. The number itself is
// only checked for range; the count decides how many planes a raw picture has.
int32_t KR_VIN_SetDevVCNumber(uint32_t dev_id, uint32_t vc_number) {
    return call(__func__, {dev_id, vc_number}, [&] {
        return with_dev(dev_id, [&](Dev &d) -> int32_t {
            if (vc_number > 3) return KR_ERR_ILLEGAL_PARAM;
            d.vc_count = 1;
            return 0;
        });
    });
}

// One set call and two add calls reach the limit of 3; a further add returns KR_ERR_BUSY. Adding
// the same number twice counts twice.
int32_t KR_VIN_AddDevVCNumber(uint32_t dev_id, uint32_t vc_number) {
    return call(__func__, {dev_id, vc_number}, [&] {
        return with_dev(dev_id, [&](Dev &d) -> int32_t {
            if (vc_number > 3) return KR_ERR_ILLEGAL_PARAM;
            if (d.vc_count == 0) return KR_ERR_NOT_PERM;  // the first one comes with SetDevVCNumber
            if (d.vc_count >= 3) return KR_ERR_BUSY;
            ++d.vc_count;
            return 0;
        });
    });
}

int32_t KR_VIN_SetDevAttr(uint32_t dev_id, const kr_vin_dev_attr_t *dev_attr) {
    return call(__func__, {dev_id}, [&]() -> int32_t {
        if (!dev_attr) return KR_ERR_NULL_PTR;
        if (dev_attr->in_width == 0 || dev_attr->in_height == 0 || dev_attr->in_width > 8192 ||
            dev_attr->in_height > 8192)
            return KR_ERR_ILLEGAL_PARAM;
        return with_dev(dev_id, [&](Dev &d) -> int32_t {
            // The device has to be disabled before its attributes can be replaced.
            if (d.enabled) return KR_ERR_NOT_PERM;
            d.attr = *dev_attr;
            d.configured = true;
            return 0;
        });
    });
}

// Accepted only after KR_VIN_SetDevAttr; the extended values are not kept and change nothing in
// the pictures.
int32_t KR_VIN_SetDevAttrEx(uint32_t dev_id, const kr_vin_dev_attr_ex_t *dev_attr_ex) {
    return call(__func__, {dev_id}, [&]() -> int32_t {
        if (!dev_attr_ex) return KR_ERR_NULL_PTR;
        return with_dev(dev_id, [&](Dev &d) -> int32_t { return d.configured ? 0 : KR_ERR_UNEXIST; });
    });
}

// Needs attributes and a bound pipe, hence the order set attributes, create pipe, bind, enable.
// The pipe may be started before or after this call, as the producer looks at the flag for each
// picture.
int32_t KR_VIN_EnableDev(uint32_t dev_id) {
    return call(__func__, {dev_id}, [&] {
        return with_dev(dev_id, [&](Dev &d) -> int32_t {
            if (!d.configured) return KR_ERR_UNEXIST;
            if (d.pipe < 0) return KR_ERR_NOT_PERM;
            d.enabled = true;
            return 0;
        });
    });
}

// The producer keeps running and its clock keeps counting; it just makes no pictures until the
// device is enabled again.
int32_t KR_VIN_DisableDev(uint32_t dev_id) {
    return call(__func__, {dev_id}, [&] {
        return with_dev(dev_id, [&](Dev &d) -> int32_t {
            if (!d.configured) return KR_ERR_UNEXIST;
            d.enabled = false;
            return 0;
        });
    });
}

// Succeeds if any of the attributes, MIPI host or virtual channels had been set. The reset also
// drops the pipe binding, so a running pipe goes quiet.
int32_t KR_VIN_DestroyDev(uint32_t dev_id) {
    return call(__func__, {dev_id}, [&] {
        return with_dev(dev_id, [&](Dev &d) -> int32_t {
            if (!d.configured && d.mipi_host < 0 && d.vc_count == 0) return KR_ERR_UNEXIST;
            d = Dev{};
            return 0;
        });
    });
}

int32_t KR_VIN_SetDevBindPipe(uint32_t dev_id, uint32_t pipe_id) {
    return call(__func__, {dev_id, pipe_id}, [&]() -> int32_t {
        if (dev_id >= KR_VIN_DEV_MAX || pipe_id >= KR_VIN_PIPE_MAX) return KR_ERR_INVALID_ID;
        std::lock_guard<std::mutex> g(vin().lock);
        Dev &d = vin().devs[dev_id];
        if (!d.configured || !vin().pipes[pipe_id].created) return KR_ERR_UNEXIST;
        // A pipe has at most one device, which the scans for a pipe's device rely on. Binding the
        // same device again is allowed and replaces its former pipe.
        for (uint32_t i = 0; i < KR_VIN_DEV_MAX; ++i)
            if (i != dev_id && vin().devs[i].pipe == int32_t(pipe_id)) return KR_ERR_EXIST;
        d.pipe = int32_t(pipe_id);
        return 0;
    });
}

int32_t KR_VIN_CreatePipe(uint32_t pipe_id, const kr_vin_pipe_attr_t *pipe_attr) {
    return call(__func__, {pipe_id}, [&]() -> int32_t {
        if (!pipe_attr) return KR_ERR_NULL_PTR;
        return with_pipe(pipe_id, [&](Pipe &p) -> int32_t {
            if (p.created) return KR_ERR_EXIST;
            p.created = true;
            p.attr = *pipe_attr;
            return 0;
        });
    });
}

int32_t KR_VIN_SetPipeAttr(uint32_t pipe_id, const kr_vin_pipe_attr_t *pipe_attr) {
    return call(__func__, {pipe_id}, [&]() -> int32_t {
        if (!pipe_attr) return KR_ERR_NULL_PTR;
        if (pipe_attr->width > 8192 || pipe_attr->height > 8192) return KR_ERR_ILLEGAL_PARAM;
        return with_pipe(pipe_id, [&](Pipe &p) -> int32_t {
            if (!p.created) return KR_ERR_UNEXIST;
            if (p.started) return KR_ERR_NOT_PERM;
            p.attr = *pipe_attr;
            return 0;
        });
    });
}

// The geometry is read once here and handed to the thread, so a later change of the MIPI host
// shows only after a stop and a new start.
int32_t KR_VIN_StartPipe(uint32_t pipe_id) {
    return call(__func__, {pipe_id}, [&]() -> int32_t {
        if (pipe_id >= KR_VIN_PIPE_MAX) return KR_ERR_INVALID_ID;
        {
            std::lock_guard<std::mutex> g(vin().lock);
            Pipe &p = vin().pipes[pipe_id];
            if (!p.created) return KR_ERR_UNEXIST;
            if (p.started) return KR_ERR_EXIST;
        }
        uint32_t w, h, fps, vcs;
        // Locks by itself, so the lock above has to be released first.
        if (!pipe_geometry(pipe_id, &w, &h, &fps, &vcs)) return KR_ERR_NOT_PERM;
        std::lock_guard<std::mutex> g(vin().lock);
        Pipe &p = vin().pipes[pipe_id];
        // Checked again because another start may have come in while the lock was free; assigning
        // to a producer that is still running would end the program.
        if (p.started) return KR_ERR_EXIST;
        p.started = true;
        // Set before the thread exists, or its loop could see false and end at once.
        p.run = true;
        if (!spawn(p.producer, produce, pipe_id, w, h, fps)) {
            p.started = false;
            p.run = false;
            return KR_ERR_NOMEM;
        }
        return 0;
    });
}

int32_t KR_VIN_StopPipe(uint32_t pipe_id) {
    return call(__func__, {pipe_id}, [&]() -> int32_t {
        if (pipe_id >= KR_VIN_PIPE_MAX) return KR_ERR_INVALID_ID;
        {
            std::lock_guard<std::mutex> g(vin().lock);
            Pipe &p = vin().pipes[pipe_id];
            if (!p.created) return KR_ERR_UNEXIST;
            if (!p.started) return KR_ERR_NOT_PERM;
        }
        stop_producer(pipe_id);
        return 0;
    });
}

int32_t KR_VIN_DestroyPipe(uint32_t pipe_id) {
    return call(__func__, {pipe_id}, [&]() -> int32_t {
        if (pipe_id >= KR_VIN_PIPE_MAX) return KR_ERR_INVALID_ID;
        // The binding has to be removed first, so that no destination stays tied to a pipe that is
        // gone.
        if (is_bound(KR_ID_VIN, pipe_id)) return KR_ERR_NOT_PERM;
        {
            std::lock_guard<std::mutex> g(vin().lock);
            if (!vin().pipes[pipe_id].created) return KR_ERR_UNEXIST;
        }
        stop_producer(pipe_id);
        std::lock_guard<std::mutex> g(vin().lock);
        Pipe &p = vin().pipes[pipe_id];
        p.created = false;
        memset(p.chn_set, 0, sizeof(p.chn_set));
        memset(p.chn_enabled, 0, sizeof(p.chn_enabled));
        p.dis_callback = {};
        p.dis = {};
        // Devices lose the binding and can't be enabled again until they are bound to a pipe once
        // more.
        for (Dev &d : vin().devs)
            if (d.pipe == int32_t(pipe_id)) d.pipe = -1;
        return 0;
    });
}

// One setting serves the whole pipe, so the last call wins whichever channel it names. Only the
// callback flag has an effect on the producer.
int32_t KR_VIN_SetChnDISAttr(uint32_t pipe_id, uint32_t chn_id, const kr_vin_dis_attr_t *dis_attr) {
    return call(__func__, {pipe_id, chn_id}, [&]() -> int32_t {
        if (!dis_attr) return KR_ERR_NULL_PTR;
        if (chn_id >= KR_VIN_CHN_MAX) return KR_ERR_INVALID_ID;
        return with_pipe(pipe_id, [&](Pipe &p) -> int32_t {
            if (!p.created) return KR_ERR_UNEXIST;
            p.dis = *dis_attr;
            return 0;
        });
    });
}

int32_t KR_VIN_RegisterDisCallback(uint32_t pipe_id, const kr_vin_dis_callback_t *callback) {
    return call(__func__, {pipe_id}, [&]() -> int32_t {
        if (!callback || !callback->dis_callback) return KR_ERR_NULL_PTR;
        return with_pipe(pipe_id, [&](Pipe &p) -> int32_t {
            if (!p.created) return KR_ERR_UNEXIST;
            p.dis_callback = *callback;
            return 0;
        });
    });
}

// Checks its arguments and the pipe but stores nothing: pictures are not corrected for lens
// distortion.
int32_t KR_VIN_SetChnLDCAttr(uint32_t pipe_id, uint32_t chn_id, const kr_vin_ldc_attr_t *ldc_attr) {
    return call(__func__, {pipe_id, chn_id}, [&]() -> int32_t {
        if (!ldc_attr) return KR_ERR_NULL_PTR;
        if (chn_id >= KR_VIN_CHN_MAX) return KR_ERR_INVALID_ID;
        return with_pipe(pipe_id, [&](Pipe &p) -> int32_t { return p.created ? 0 : KR_ERR_UNEXIST; });
    });
}

// Comes before enabling a channel; KR_VIN_EnableChn, KR_VIN_DisableChn and KR_VIN_DestroyChn
// return KR_ERR_UNEXIST without it.
int32_t KR_VIN_SetChnAttr(uint32_t pipe_id, uint32_t chn_id) {
    return call(__func__, {pipe_id, chn_id}, [&]() -> int32_t {
        if (chn_id >= KR_VIN_CHN_MAX) return KR_ERR_INVALID_ID;
        return with_pipe(pipe_id, [&](Pipe &p) -> int32_t {
            if (!p.created) return KR_ERR_UNEXIST;
            p.chn_set[chn_id] = true;
            return 0;
        });
    });
}

int32_t KR_VIN_EnableChn(uint32_t pipe_id, uint32_t chn_id) {
    return call(__func__, {pipe_id, chn_id}, [&]() -> int32_t {
        if (chn_id >= KR_VIN_CHN_MAX) return KR_ERR_INVALID_ID;
        return with_pipe(pipe_id, [&](Pipe &p) -> int32_t {
            if (!p.created || !p.chn_set[chn_id]) return KR_ERR_UNEXIST;
            p.chn_enabled[chn_id] = true;
            return 0;
        });
    });
}

int32_t KR_VIN_DisableChn(uint32_t pipe_id, uint32_t chn_id) {
    return call(__func__, {pipe_id, chn_id}, [&]() -> int32_t {
        if (chn_id >= KR_VIN_CHN_MAX) return KR_ERR_INVALID_ID;
        return with_pipe(pipe_id, [&](Pipe &p) -> int32_t {
            if (!p.created || !p.chn_set[chn_id]) return KR_ERR_UNEXIST;
            p.chn_enabled[chn_id] = false;
            return 0;
        });
    });
}

int32_t KR_VIN_DestroyChn(uint32_t pipe_id, uint32_t chn_id) {
    return call(__func__, {pipe_id, chn_id}, [&]() -> int32_t {
        if (chn_id >= KR_VIN_CHN_MAX) return KR_ERR_INVALID_ID;
        return with_pipe(pipe_id, [&](Pipe &p) -> int32_t {
            if (!p.created || !p.chn_set[chn_id]) return KR_ERR_UNEXIST;
            p.chn_set[chn_id] = false;
            p.chn_enabled[chn_id] = false;
            return 0;
        });
    });
}

int32_t KR_VIN_GetChnFrame(uint32_t pipe_id, uint32_t chn_id, kr_image_buf_t *buffer, int32_t timeout_ms) {
    return call_frame(__func__, {pipe_id, chn_id, timeout_ms}, [&]() -> int32_t {
        if (!buffer) return KR_ERR_NULL_PTR;
        if (chn_id >= KR_VIN_CHN_MAX) return KR_ERR_INVALID_ID;
        PicRef pic;
        // Takes the oldest queued picture at once if there is one. The queue belongs to the pipe,
        // so callers on different channels share it and each picture goes to one of them.
        int32_t r = wait_frame(pipe_id, timeout_ms, true, &pic);
        if (r) return r;
        pic_to_image(pic, buffer, int32_t(pipe_id), hold_owner(KR_ID_VIN, pipe_id, kProcessedHold));
        return 0;
    });
}

int32_t KR_VIN_ReleaseChnFrame(uint32_t pipe_id, uint32_t chn_id, kr_image_buf_t *buffer) {
    return call_frame(__func__, {pipe_id, chn_id}, [&] { return release_frame(pipe_id, chn_id, buffer, kProcessedHold); });
}

int32_t KR_VIN_GetDevFrame(uint32_t pipe_id, uint32_t chn_id, kr_image_buf_t *buffer, int32_t timeout_ms) {
    return call_frame(__func__, {pipe_id, chn_id, timeout_ms}, [&]() -> int32_t {
        if (!buffer) return KR_ERR_NULL_PTR;
        if (chn_id >= KR_VIN_CHN_MAX) return KR_ERR_INVALID_ID;
        PicRef pic;
        // Ignores the queue and waits for a picture made after the call; the queue keeps that
        // picture for KR_VIN_GetChnFrame.
        int32_t r = wait_frame(pipe_id, timeout_ms, false, &pic);
        if (r) return r;
        uint32_t vcs = 1;
        {
            std::lock_guard<std::mutex> g(vin().lock);
            for (const Dev &d : vin().devs)
                if (d.pipe == int32_t(pipe_id) && d.vc_count) vcs = d.vc_count;
        }
        PicRef raw = pic_alloc_raw(pic->width, pic->height, vcs);
        if (!raw) {
            // wait_frame has already counted this picture, and without a buffer the caller could
            // never release it.
            std::lock_guard<std::mutex> g(vin().lock);
            --vin().pipes[pipe_id].held;
            return KR_ERR_NOMEM;
        }
        raw->frame_id = pic->frame_id;
        raw->pts = pic->pts;
        // Bayer-like 10-bit samples: luma with a 2x2 colour pattern; later
        // exposures of a DOL frame are darker.
        for (uint32_t plane = 0; plane < vcs; ++plane) {
            // The exposures lie one after another in a single block. A luma of 200 at row 0,
            // column 1 becomes 200 * 4 + 8 = 808 in plane 0 and 400 + 8 = 408 in plane 1.
            uint16_t *out = reinterpret_cast<uint16_t *>(raw->y + size_t(plane) * raw->stride * raw->height);
            for (uint32_t row = 0; row < pic->height; ++row) {
                const uint8_t *src = pic->y + size_t(row) * pic->stride;
                uint16_t *dst = out + size_t(row) * pic->width;
                for (uint32_t c = 0; c < pic->width; ++c)
                    dst[c] = static_cast<uint16_t>(((src[c] << 2) >> plane) + (((row ^ c) & 1) ? 8 : 0));
            }
        }
        memset(buffer, 0, sizeof(*buffer));
        buffer->pipe_id = int32_t(pipe_id);
        buffer->frame_id = raw->frame_id;
        buffer->buf_index = int32_t(raw->frame_id % 8);
        buffer->img_format = KR_IMG_FORMAT_RAW;
        buffer->plane_count = int32_t(vcs);
        buffer->pts = raw->pts;
        buffer->addr.width = uint16_t(raw->width);
        buffer->addr.height = uint16_t(raw->height);
        buffer->addr.stride = uint16_t(raw->stride);
        for (uint32_t plane = 0; plane < vcs; ++plane) {
            // With a stride of 3840 bytes and 1080 rows, plane 1 begins at byte 4147200, in both
            // the virtual and the physical address.
            size_t offset = size_t(plane) * raw->stride * raw->height;
            buffer->size[plane] = raw->stride * raw->height;
            buffer->addr.vir_addr[plane] = raw->y + offset;
            buffer->addr.phy_addr[plane] = raw->phy_y + offset;
        }
        // The hold refers to the raw copy, not to the NV12 picture it was made from, which may be
        // dropped when this call returns.
        buffer->priv = hold_create(raw, hold_owner(KR_ID_VIN, pipe_id, kRawHold));
        return 0;
    });
}

int32_t KR_VIN_ReleaseDevFrame(uint32_t pipe_id, uint32_t chn_id, kr_image_buf_t *buffer) {
    return call_frame(__func__, {pipe_id, chn_id}, [&] { return release_frame(pipe_id, chn_id, buffer, kRawHold); });
}

// The raw picture goes through the ISP again: its NV12 result is delivered
// like a sensor picture.
int32_t KR_VIN_SendPipeRaw(uint32_t pipe_id, kr_image_buf_t *buffer, int32_t timeout_ms) {
    return call_frame(__func__, {pipe_id, timeout_ms}, [&]() -> int32_t {
        if (!buffer) return KR_ERR_NULL_PTR;
        if (pipe_id >= KR_VIN_PIPE_MAX) return KR_ERR_INVALID_ID;
        {
            std::lock_guard<std::mutex> g(vin().lock);
            if (!vin().pipes[pipe_id].created) return KR_ERR_UNEXIST;
        }
        const kr_image_addr_t &a = buffer->addr;
        // The stride is in bytes and a sample takes two, so a width of 1920 needs at least 3840.
        // It must be even because rows are read as 16-bit values.
        if (buffer->img_format != KR_IMG_FORMAT_RAW || a.width < 2 || a.height < 2 || (a.width & 1) ||
            (a.height & 1) || a.stride < a.width * 2 || (a.stride & 1))
            return KR_ERR_ILLEGAL_PARAM;
        size_t bytes = size_t(a.stride) * a.height;
        uint8_t *src = a.vir_addr[0];
        // A caller may give only a physical address; it is translated through the memory block
        // that contains the range, keeping the offset inside that block.
        if (!src && a.phy_addr[0]) {
            MemBlock *b = mem_find_phy(a.phy_addr[0], bytes);
            if (b) src = b->vir + (a.phy_addr[0] - b->phy);
        }
        if (!src) return KR_ERR_ILLEGAL_PARAM;
        PicRef pic = pic_alloc(a.width, a.height);
        if (!pic) return KR_ERR_NOMEM;
        pic->frame_id = buffer->frame_id;
        pic->pts = buffer->pts;
        for (uint32_t r = 0; r < a.height; ++r) {
            const uint16_t *row = reinterpret_cast<const uint16_t *>(src + size_t(r) * a.stride);
            uint8_t *dst = pic->y + size_t(r) * pic->stride;
            // Undoes the shift of KR_VIN_GetDevFrame: 808 gives 202. The limit matters at the top,
            // where a luma of 255 was stored as 1020 + 8 = 1028 and would come back as 257.
            for (uint32_t c = 0; c < a.width; ++c) dst[c] = static_cast<uint8_t>(std::min(255, row[c] >> 2));
        }
        // 128 is neutral chroma, so the result is a grey picture. Only plane 0 of the input is
        // used.
        memset(pic->uv, 128, size_t(pic->stride) * (a.height / 2));
        // Delivered on the caller's thread and not put into the pipe's queue, so
        // KR_VIN_GetChnFrame doesn't return it.
        deliver(Endpoint{KR_ID_VIN, pipe_id, 0}, pic);
        deliver(Endpoint{KR_ID_VIN, pipe_id, 1}, pic);
        return 0;
    });
}

}  // extern "C"
