// VPS block of the simulator. A group's worker takes each input picture (from
// a bound source, or inline from KR_VPS_SendFrame) and makes every enabled
// channel's picture: the input itself when the size already fits and nothing
// is drawn on it, else a scaled (libswscale), rotated, mirrored or overlaid
// copy. Channel pictures go to the channel's queue and to bound destinations.
#include "kr_vps.h"

#include <string.h>

#include <unordered_set>

extern "C" {
#include <libswscale/swscale.h>
}

#include "sim_core.h"

namespace zq_sim {

namespace {

constexpr uint32_t kMaxDepth = 8;
// With a depth of 2 a caller may hold 8 pictures of the channel; asking for a ninth returns
// KR_ERR_BUSY.
constexpr size_t kMaxHeldExtra = 6;  // pictures a caller may hold beyond the depth

// Guarded by the group's lock except for sws, which belongs to whoever holds process_lock.
struct Chn {
    bool attr_set = false;
    bool enabled = false;
    kr_vps_chn_attr_t attr{};
    int32_t rotation = KR_VPS_ROTATION_0;
    uint32_t rate_acc = 0;
    std::deque<PicRef> queue;
    // A picture queued, or the channel or its group gone: its own, so that a
    // picture of one channel wakes only that channel's takers.
    std::condition_variable ready;
    // Handles given out and not yet released. Membership proves that a buffer came from this very
    // channel, and the size limits how many a caller may keep.
    std::unordered_set<void *> held;
    SwsContext *sws = nullptr;  // used by the processing path only
};

// Shared through GroupRef, so a call or worker still using a destroyed group keeps it in memory.
// The worker has a reference of its own: stop_worker must run before the last one goes.
// process_lock is taken before lock, never the other way round.
struct Group {
    uint32_t id = 0;
    kr_vps_grp_attr_t attr{};
    bool alive = true;
    bool started = false;
    Chn chns[KR_VPS_CHN_MAX];
    std::deque<PicRef> input;
    std::mutex lock;             // state, queues
    std::condition_variable cv;  // input arrived / stopped
    std::mutex process_lock;     // one picture processed at a time
    std::thread worker;
    std::atomic<bool> run{false};
    std::vector<uint8_t> gdc;
    void wake_all() {
        cv.notify_all();
        for (Chn &c : chns) c.ready.notify_all();
    }
    // Once the group has left the table, KR_VPS_ReleaseChnFrame can't find it, so the holds still
    // out are given back here. The channel number needed for the owner comes from the position in
    // the array.
    ~Group() {
        for (Chn &c : chns) {
            if (c.sws) sws_freeContext(c.sws);
            for (void *h : c.held) hold_release(h, hold_owner(KR_ID_VPS, id, uint32_t(&c - chns)));
        }
    }
};
using GroupRef = std::shared_ptr<Group>;

struct VpsState {
    std::mutex lock;
    GroupRef groups[KR_VPS_GRP_MAX];
};

VpsState &vps() {
    static VpsState *s = new VpsState;
    return *s;
}

// Returns a counted reference, so the table lock is held only for the copy and the group stays
// valid even if it is destroyed right after.
GroupRef find_group(uint32_t grp) {
    if (grp >= KR_VPS_GRP_MAX) return nullptr;
    std::lock_guard<std::mutex> g(vps().lock);
    return vps().groups[grp];
}

// A depth of 0 still keeps one picture: 0 gives 1, 3 gives 3 and 12 gives 8.
uint32_t depth_of(uint32_t d) { return d == 0 ? 1 : std::min(d, kMaxDepth); }

// What one channel makes of the current input.
struct Job {
    uint32_t chn;
    kr_vps_chn_attr_t attr;
    int32_t rotation;
};

// Works backwards, finding for each target pixel its source. In a 4x2 picture turned by 90, target
// (0,0) comes from source (0,1), the bottom left corner, which is a clockwise turn. Any value
// other than 90 and 270 is treated as 180, so the caller leaves out rotation 0 and supplies a
// target with swapped sides where needed.
void rotate_nv12(const Picture &src, Picture *dst, int32_t rotation) {
    uint32_t w = src.width, h = src.height;
    for (uint32_t y = 0; y < dst->height; ++y) {
        uint8_t *out = dst->y + size_t(y) * dst->stride;
        for (uint32_t x = 0; x < dst->width; ++x) {
            uint32_t sx, sy;
            if (rotation == KR_VPS_ROTATION_90) sx = y, sy = h - 1 - x;
            else if (rotation == KR_VPS_ROTATION_270) sx = w - 1 - y, sy = x;
            else sx = w - 1 - x, sy = h - 1 - y;
            out[x] = src.y[size_t(sy) * src.stride + sx];
        }
    }
    // Chroma turns by the same rule on a grid of half the size, moving each U and V pair as a
    // unit.
    uint32_t cw = w / 2, ch = h / 2;
    for (uint32_t y = 0; y < dst->height / 2; ++y) {
        uint8_t *out = dst->uv + size_t(y) * dst->stride;
        for (uint32_t x = 0; x < dst->width / 2; ++x) {
            uint32_t sx, sy;
            if (rotation == KR_VPS_ROTATION_90) sx = y, sy = ch - 1 - x;
            else if (rotation == KR_VPS_ROTATION_270) sx = cw - 1 - y, sy = x;
            else sx = cw - 1 - x, sy = ch - 1 - y;
            const uint8_t *in = src.uv + size_t(sy) * src.stride + 2 * sx;
            out[2 * x] = in[0];
            out[2 * x + 1] = in[1];
        }
    }
}

// Works in place, so the picture must be the channel's own copy and never the shared input.
void mirror_flip(Picture *p, bool mirror, bool flip) {
    if (mirror) {
        for (uint32_t y = 0; y < p->height; ++y) {
            uint8_t *row = p->y + size_t(y) * p->stride;
            std::reverse(row, row + p->width);
        }
        for (uint32_t y = 0; y < p->height / 2; ++y) {
            // Reversed as 16-bit units so that a pair stays U then V; reversing bytes would swap
            // the colours.
            uint16_t *row = reinterpret_cast<uint16_t *>(p->uv + size_t(y) * p->stride);
            std::reverse(row, row + p->width / 2);
        }
    }
    if (flip) {
        std::vector<uint8_t> tmp(p->stride);
        auto swap_rows = [&](uint8_t *plane, uint32_t rows) {
            // With an odd number of rows the middle one stays: of 5 rows, 0 and 4 and then 1 and 3
            // are swapped.
            for (uint32_t y = 0; y < rows / 2; ++y) {
                uint8_t *a = plane + size_t(y) * p->stride, *b = plane + size_t(rows - 1 - y) * p->stride;
                memcpy(tmp.data(), a, p->stride);
                memcpy(a, b, p->stride);
                memcpy(b, tmp.data(), p->stride);
            }
        };
        swap_rows(p->y, p->height);
        swap_rows(p->uv, p->height / 2);
    }
}

PicRef scale(Chn &c, const Picture &src, uint32_t w, uint32_t h) {
    PicRef out = pic_alloc(w, h);
    if (!out) return nullptr;
    // Reuses the channel's context while the sizes stay the same and otherwise replaces it,
    // freeing the old one. The result must therefore be stored back even when it is null.
    c.sws = sws_getCachedContext(c.sws, int(src.width), int(src.height), AV_PIX_FMT_NV12, int(w), int(h),
                                 AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!c.sws) return nullptr;
    const uint8_t *in[4] = {src.y, src.uv, nullptr, nullptr};
    int in_stride[4] = {int(src.stride), int(src.stride), 0, 0};
    uint8_t *dst[4] = {out->y, out->uv, nullptr, nullptr};
    int dst_stride[4] = {int(out->stride), int(out->stride), 0, 0};
    sws_scale(c.sws, in, in_stride, 0, int(src.height), dst, dst_stride);
    return out;
}

// redraw: the copy is only overlaid afterwards, so a sensor picture may be
// drawn again instead of copied (see scene_copy).
PicRef copy_of(const Picture &src, bool redraw) {
    if (redraw) {
        if (PicRef drawn = scene_copy(src)) return drawn;
    }
    PicRef out = pic_alloc(src.width, src.height);
    if (!out) return nullptr;
    // Copied row by row because the two strides may differ. A chroma row also has width bytes:
    // half as many pairs of two.
    for (uint32_t r = 0; r < src.height; ++r)
        memcpy(out->y + size_t(r) * out->stride, src.y + size_t(r) * src.stride, src.width);
    for (uint32_t r = 0; r < src.height / 2; ++r)
        memcpy(out->uv + size_t(r) * out->stride, src.uv + size_t(r) * src.stride, src.width);
    return out;
}

// The order is scale, rotate, mirror or flip, overlay. The channel size therefore applies before
// the rotation: 1280x720 turned by 90 comes out as 720x1280, and overlays are placed on the
// finished picture.
PicRef make_channel_picture(Group &g, const Job &job, const PicRef &in) {
    Chn &c = g.chns[job.chn];
    uint32_t w = job.attr.width ? job.attr.width : in->width;
    uint32_t h = job.attr.height ? job.attr.height : in->height;
    // Asked once, since the answer also decides whether a copy is made. An overlay added later
    // must wait for the next picture, or it could be drawn into the shared input.
    bool overlay = rgn_has_overlay(g.id, job.chn);
    bool rotate = job.rotation != KR_VPS_ROTATION_0;
    bool mirror = job.attr.enMirror || job.attr.enFlip;
    PicRef out = in;
    if (w != in->width || h != in->height) {
        out = scale(c, *in, w, h);
    } else if (!rotate && (in->view || mirror || overlay)) {
        // Same size: the input is passed on by reference unless it is the
        // caller's memory or this channel changes its pixels (a rotation
        // below makes its own picture).
        out = copy_of(*in, !mirror);
    }
    if (!out) return nullptr;
    if (rotate) {
        bool swap = job.rotation == KR_VPS_ROTATION_90 || job.rotation == KR_VPS_ROTATION_270;
        PicRef rotated = swap ? pic_alloc(out->height, out->width) : pic_alloc(out->width, out->height);
        if (!rotated) return nullptr;
        rotate_nv12(*out, rotated.get(), job.rotation);
        out = rotated;
    }
    if (job.attr.enMirror || job.attr.enFlip) mirror_flip(out.get(), job.attr.enMirror, job.attr.enFlip);
    if (overlay) rgn_apply(g.id, job.chn, out.get());
    // A passed-on input already has its stamps, and other holders may be reading it, so it is not
    // written to.
    if (out != in) {
        out->pts = in->pts;
        out->frame_id = in->frame_id;
    }
    return out;
}

// A picture larger than the group's maximum is cropped to it (a decoder's
// 1088-line picture in a 1080-line group loses its alignment rows).
PicRef fit(const PicRef &in, uint32_t max_w, uint32_t max_h) {
    if (in->width <= max_w && in->height <= max_h) return in;
    auto view = std::make_shared<Picture>();
    view->width = std::min(in->width, max_w) & ~1u;
    view->height = std::min(in->height, max_h) & ~1u;
    view->stride = in->stride;
    view->y = in->y;
    view->uv = in->uv;
    view->pts = in->pts;
    view->frame_id = in->frame_id;
    view->view = true;  // lives only while `in` does: channels copy what they pass on
    return view;
}

void process(Group &g, const PicRef &source) {
    // The worker and callers of KR_VPS_SendFrame can arrive together; this keeps their pictures
    // apart and protects each channel's scaler context.
    std::lock_guard<std::mutex> serial(g.process_lock);
    Job jobs[KR_VPS_CHN_MAX];
    int n = 0;
    PicRef in;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        // A picture taken from the input just before a stop ends here.
        if (!g.started) return;
        in = fit(source, g.attr.maxW, g.attr.maxH);
        for (uint32_t i = 0; i < KR_VPS_CHN_MAX; ++i) {
            Chn &c = g.chns[i];
            if (!c.enabled) continue;
            uint32_t src = c.attr.srcFrameRate, dst = c.attr.dstFrameRate;
            // Rate reduction by adding up credit. For 30 to 20 the sum runs 20 (skip), 40 (make,
            // 10 left), 30 (make, 0 left), so two of three pictures pass. A rate of 0, or a target
            // not below the source, passes everything.
            if (src && dst && dst < src) {
                c.rate_acc += dst;
                if (c.rate_acc < src) continue;
                c.rate_acc -= src;
            }
            // Settings are copied so that the slow drawing below runs without the lock. A change
            // made meanwhile applies from the next picture.
            jobs[n++] = Job{i, c.attr, c.rotation};
        }
    }
    for (int i = 0; i < n; ++i) {
        // A channel that fails, for example for lack of memory, loses this picture; the others
        // still get theirs.
        PicRef out = make_channel_picture(g, jobs[i], in);
        if (!out) continue;
        {
            std::lock_guard<std::mutex> lk(g.lock);
            Chn &c = g.chns[jobs[i].chn];
            // The channel may have been disabled during the drawing. Without this test a picture
            // would land in the queue that KR_VPS_DisableChn has just emptied.
            if (!c.enabled) continue;
            c.queue.push_back(out);
            while (c.queue.size() > depth_of(c.attr.frameDepth)) c.queue.pop_front();
        }
        g.chns[jobs[i].chn].ready.notify_all();
        // Called without the group's lock, because the destination may be another group with a
        // lock of its own.
        deliver(Endpoint{KR_ID_VPS, g.id, jobs[i].chn}, out);
    }
}

// Takes its reference by value, so the group outlives the loop.
void work(GroupRef g) {
    name_thread("vps", g->id);
    while (g->run.load()) {
        PicRef in;
        {
            std::unique_lock<std::mutex> lk(g->lock);
            g->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return !g->input.empty() || !g->run.load(); });
            // Reached after a quiet 50 ms or a stop, which also empties the input; the loop
            // condition then decides.
            if (g->input.empty()) continue;
            in = g->input.front();
            g->input.pop_front();
        }
        process(*g, in);
    }
}

// Waiting channel pictures are left in their queues. The thread is moved out under the lock, so
// only one caller joins it, and joined without the lock, which the worker needs to finish its
// picture.
void stop_worker(Group &g) {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(g.lock);
        g.started = false;
        g.run = false;
        g.input.clear();
        t = std::move(g.worker);
    }
    g.wake_all();
    if (t.joinable()) t.join();
}

bool even_size(uint32_t w, uint32_t h) { return w >= 2 && h >= 2 && w <= 8192 && h <= 8192 && !(w & 1) && !(h & 1); }

// Runs fn with the group's lock held, so fn must not lock it again or start processing. The group
// reference lasts until fn has returned.
template <typename Fn>
int32_t with_chn(uint32_t grp, uint32_t chn, Fn fn) {
    if (grp >= KR_VPS_GRP_MAX || chn >= KR_VPS_CHN_MAX) return KR_ERR_INVALID_ID;
    GroupRef g = find_group(grp);
    if (!g) return KR_ERR_UNEXIST;
    std::lock_guard<std::mutex> lk(g->lock);
    return fn(*g, g->chns[chn]);
}

}  // namespace

// Runs on the source's thread and only queues the picture, leaving the work to the worker. A group
// that can't keep up loses its oldest input instead of slowing the source.
void vps_accept(uint32_t grp, const PicRef &pic) {
    GroupRef g = find_group(grp);
    if (!g) return;
    {
        std::lock_guard<std::mutex> lk(g->lock);
        if (!g->started) return;
        g->input.push_back(pic);
        while (g->input.size() > depth_of(g->attr.frameDepth)) g->input.pop_front();
    }
    g->cv.notify_all();
}

void vps_reset() {
    GroupRef groups[KR_VPS_GRP_MAX];
    {
        std::lock_guard<std::mutex> lk(vps().lock);
        // The table is emptied first, so new calls no longer find the groups, and its lock is free
        // again while the workers are being joined.
        for (uint32_t i = 0; i < KR_VPS_GRP_MAX; ++i) groups[i] = std::move(vps().groups[i]);
    }
    for (GroupRef &g : groups) {
        if (!g) continue;
        stop_worker(*g);
        std::lock_guard<std::mutex> lk(g->lock);
        g->alive = false;
    }
    for (GroupRef &g : groups)
        if (g) g->wake_all();
}

}  // namespace zq_sim

using namespace zq_sim;

extern "C" {

int32_t KR_VPS_CreateGrp(uint32_t grp, const kr_vps_grp_attr_t *attr) {
    return call(__func__, {grp, attr ? attr->maxW : 0, attr ? attr->maxH : 0}, [&]() -> int32_t {
        if (grp >= KR_VPS_GRP_MAX) return KR_ERR_INVALID_ID;
        if (!attr) return KR_ERR_NULL_PTR;
        if (!even_size(attr->maxW, attr->maxH)) return KR_ERR_ILLEGAL_PARAM;
        // Held across the test and the store, so of two callers creating the same group only one
        // succeeds.
        std::lock_guard<std::mutex> lk(vps().lock);
        if (vps().groups[grp]) return KR_ERR_EXIST;
        auto g = std::make_shared<Group>();
        g->id = grp;
        g->attr = *attr;
        vps().groups[grp] = g;
        return 0;
    });
}

int32_t KR_VPS_DestroyGrp(uint32_t grp) {
    return call(__func__, {grp}, [&]() -> int32_t {
        if (grp >= KR_VPS_GRP_MAX) return KR_ERR_INVALID_ID;
        GroupRef g;
        {
            std::lock_guard<std::mutex> lk(vps().lock);
            if (!vps().groups[grp]) return KR_ERR_UNEXIST;
            if (is_bound(KR_ID_VPS, grp)) return KR_ERR_NOT_PERM;
            g = std::move(vps().groups[grp]);
        }
        stop_worker(*g);
        {
            std::lock_guard<std::mutex> lk(g->lock);
            // Changed under the lock so that a taker between its test and its sleep can't miss it.
            // The wake-up after it makes all waiting takers return KR_ERR_NOT_PERM.
            g->alive = false;
        }
        g->wake_all();
        return 0;
    });
}

int32_t KR_VPS_StartGrp(uint32_t grp) {
    return call(__func__, {grp}, [&]() -> int32_t {
        if (grp >= KR_VPS_GRP_MAX) return KR_ERR_INVALID_ID;
        GroupRef g = find_group(grp);
        if (!g) return KR_ERR_UNEXIST;
        std::lock_guard<std::mutex> lk(g->lock);
        if (g->started) return KR_ERR_EXIST;
        g->started = true;
        // Must be true before the thread starts, or the worker's loop could end at once. Both
        // flags are taken back if no thread can be made.
        g->run = true;
        if (!spawn(g->worker, work, g)) {
            g->started = false;
            g->run = false;
            return KR_ERR_NOMEM;
        }
        return 0;
    });
}

int32_t KR_VPS_StopGrp(uint32_t grp) {
    return call(__func__, {grp}, [&]() -> int32_t {
        if (grp >= KR_VPS_GRP_MAX) return KR_ERR_INVALID_ID;
        GroupRef g = find_group(grp);
        if (!g) return KR_ERR_UNEXIST;
        {
            std::lock_guard<std::mutex> lk(g->lock);
            if (!g->started) return KR_ERR_NOT_PERM;
        }
        // Takers are not turned away by a stop: pictures already queued can still be fetched, and
        // on an empty queue they wait until their timeout.
        stop_worker(*g);
        return 0;
    });
}

int32_t KR_VPS_SetGrpGdc(uint32_t grp, const char *table, uint32_t size, int32_t rotation) {
    return call(__func__, {grp, size, rotation}, [&]() -> int32_t {
        if (grp >= KR_VPS_GRP_MAX) return KR_ERR_INVALID_ID;
        if (!table) return KR_ERR_NULL_PTR;
        if (size == 0 || size > (64u << 20) || rotation < 0 || rotation > 3) return KR_ERR_ILLEGAL_PARAM;
        GroupRef g = find_group(grp);
        if (!g) return KR_ERR_UNEXIST;
        std::lock_guard<std::mutex> lk(g->lock);
        g->gdc.assign(table, table + size);  // kept; the simulator does not warp pictures
        return 0;
    });
}

int32_t KR_VPS_SetChnAttr(uint32_t grp, uint32_t chn, const kr_vps_chn_attr_t *attr) {
    return call(__func__, {grp, chn, attr ? attr->width : 0, attr ? attr->height : 0}, [&]() -> int32_t {
        if (!attr) return KR_ERR_NULL_PTR;
        if (!even_size(attr->width, attr->height) || attr->frameDepth > kMaxDepth ||
            (attr->pixelFormat != 0 && attr->pixelFormat != KR_PIXEL_FORMAT_NV12))
            return KR_ERR_ILLEGAL_PARAM;
        return with_chn(grp, chn, [&](Group &, Chn &c) -> int32_t {
            c.attr = *attr;
            c.attr_set = true;
            // Credit collected under the old rates has no meaning under new ones. A smaller depth
            // also applies at once: going from 4 to 1 with 3 pictures queued drops the two oldest.
            c.rate_acc = 0;
            while (c.queue.size() > depth_of(c.attr.frameDepth)) c.queue.pop_front();
            return 0;
        });
    });
}

int32_t KR_VPS_GetChnAttr(uint32_t grp, uint32_t chn, kr_vps_chn_attr_t *attr) {
    return call(__func__, {grp, chn}, [&]() -> int32_t {
        if (!attr) return KR_ERR_NULL_PTR;
        return with_chn(grp, chn, [&](Group &, Chn &c) -> int32_t {
            if (!c.attr_set) return KR_ERR_UNEXIST;
            *attr = c.attr;
            return 0;
        });
    });
}

int32_t KR_VPS_EnableChn(uint32_t grp, uint32_t chn) {
    return call(__func__, {grp, chn}, [&] {
        return with_chn(grp, chn, [&](Group &, Chn &c) -> int32_t {
            if (!c.attr_set) return KR_ERR_UNEXIST;
            c.enabled = true;
            return 0;
        });
    });
}

int32_t KR_VPS_DisableChn(uint32_t grp, uint32_t chn) {
    return call(__func__, {grp, chn}, [&] {
        return with_chn(grp, chn, [&](Group &, Chn &c) -> int32_t {
            if (!c.attr_set) return KR_ERR_UNEXIST;
            c.enabled = false;
            c.queue.clear();
            c.ready.notify_all();  // takers waiting for a picture return now
            return 0;
        });
    });
}

int32_t KR_VPS_SetChnRotate(uint32_t grp, uint32_t chn, int32_t rotation) {
    return call(__func__, {grp, chn, rotation}, [&]() -> int32_t {
        if (rotation < KR_VPS_ROTATION_0 || rotation > KR_VPS_ROTATION_270) return KR_ERR_ILLEGAL_PARAM;
        return with_chn(grp, chn, [&](Group &, Chn &c) -> int32_t {
            if (!c.attr_set) return KR_ERR_UNEXIST;
            // Kept apart from the attributes, so a later KR_VPS_SetChnAttr doesn't undo it.
            c.rotation = rotation;
            return 0;
        });
    });
}

int32_t KR_VPS_SendFrame(uint32_t grp, const kr_image_buf_t *buffer, int32_t timeout_ms) {
    return call_frame(__func__, {grp, timeout_ms}, [&]() -> int32_t {
        if (grp >= KR_VPS_GRP_MAX) return KR_ERR_INVALID_ID;
        if (!buffer) return KR_ERR_NULL_PTR;
        GroupRef g = find_group(grp);
        if (!g) return KR_ERR_UNEXIST;
        {
            std::lock_guard<std::mutex> lk(g->lock);
            if (!g->started) return KR_ERR_NOT_PERM;
        }
        // A group fed by a bound source takes pictures from that source alone.
        if (has_source(KR_ID_VPS, grp, 0)) return KR_ERR_NOT_PERM;
        PicRef pic = pic_from_image(buffer);
        if (!pic) return KR_ERR_ILLEGAL_PARAM;
        process(*g, pic);  // the caller's memory is read before we return
        return 0;
    });
}

int32_t KR_VPS_GetChnFrame(uint32_t grp, uint32_t chn, kr_image_buf_t *buffer, int32_t timeout_ms) {
    return call_frame(__func__, {grp, chn, timeout_ms}, [&]() -> int32_t {
        if (grp >= KR_VPS_GRP_MAX || chn >= KR_VPS_CHN_MAX) return KR_ERR_INVALID_ID;
        if (!buffer) return KR_ERR_NULL_PTR;
        GroupRef g = find_group(grp);
        if (!g) return KR_ERR_UNEXIST;
        std::unique_lock<std::mutex> lk(g->lock);
        Chn &c = g->chns[chn];
        if (!c.enabled) return KR_ERR_NOT_PERM;
        // Checked before waiting, so a caller that never releases gets an error at once.
        if (c.held.size() >= depth_of(c.attr.frameDepth) + kMaxHeldExtra) return KR_ERR_BUSY;
        Deadline deadline(timeout_ms);
        bool got = deadline.wait(lk, c.ready, [&] { return !g->alive || !c.enabled || !c.queue.empty(); });
        // Comes before the timeout test because the wait also ends when the group or channel goes
        // away, with nothing in the queue to take.
        if (!g->alive || !c.enabled) return KR_ERR_NOT_PERM;
        if (!got) return KR_ERR_TIMEOUT;
        PicRef pic = c.queue.front();
        c.queue.pop_front();
        pic_to_image(pic, buffer, int32_t(grp), hold_owner(KR_ID_VPS, grp, chn));
        c.held.insert(buffer->priv);
        return 0;
    });
}

int32_t KR_VPS_ReleaseChnFrame(uint32_t grp, uint32_t chn, kr_image_buf_t *buffer) {
    return call_frame(__func__, {grp, chn}, [&]() -> int32_t {
        if (!buffer) return KR_ERR_NULL_PTR;
        return with_chn(grp, chn, [&](Group &, Chn &c) -> int32_t {
            // Removing the handle first rejects a second release and pictures of other channels
            // before the hold is touched. The channel may be disabled by now; its pictures can
            // still be returned.
            if (!c.held.erase(buffer->priv)) return KR_ERR_ILLEGAL_PARAM;
            hold_release(buffer->priv, hold_owner(KR_ID_VPS, grp, chn));
            buffer->priv = nullptr;
            return 0;
        });
    });
}

}  // extern "C"
