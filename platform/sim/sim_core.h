// Shared machinery of the board simulator's blocks: pictures passed by
// reference, simulated physical memory, the call journal and fault injection,
// bindings between blocks and the simulator's clock. Internal to platform/sim.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "kr_comm.h"
#include "kr_sys.h"

namespace zq_sim {

// ---- memory and pictures ---------------------------------------------------

struct Picture;

struct SceneRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// What a block of the sensor pictures' pool still holds: scene frame `frame`
// of that size (0: anything else), with `dirty` drawn over it since (an
// overlay). Lets the next picture in that memory redraw only what differs.
struct SceneMark {
    static constexpr uint32_t kMaxDirty = 4;
    uint32_t frame = 0;
    uint32_t width = 0, height = 0;
    uint32_t dirty_count = 0;
    SceneRect dirty[kMaxDirty];
};

// A block of simulated physical memory: pictures of the simulator and the
// blocks of KR_SYS_Alloc. `user` is the picture currently living in it.
struct MemBlock {
    uint8_t *vir = nullptr;
    uint64_t phy = 0;
    size_t size = 0;
    std::weak_ptr<Picture> user;
    SceneMark scene;  // guarded by the registry's lock
};

// Allocates size bytes (64-byte aligned) with a fresh physical address.
MemBlock *mem_alloc(size_t size);
void mem_free(MemBlock *block);
// The block containing [vir, vir + size) or [phy, phy + size); null when none.
MemBlock *mem_find_vir(const void *vir, size_t size);
MemBlock *mem_find_phy(uint64_t phy, size_t size);
// The registry is locked by these; the returned block may be freed by another
// thread unless the caller holds a reference to its user.
std::shared_ptr<Picture> mem_user_of(const void *vir);
// Notes which scene frame a block holds, freshly drawn (see scene_render).
void mem_set_scene(MemBlock *block, uint32_t frame_id, uint32_t width, uint32_t height);
// Notes that r of the scene frame in the block was drawn over; too many such
// areas make the block hold "anything".
void mem_scene_dirty(MemBlock *block, const SceneRect &r);
// True when the picture's memory holds its scene frame exactly as drawn.
bool mem_scene_pristine(const Picture &pic);

// An NV12 picture. Pictures made by the simulator live in pooled memory
// blocks and are shared between blocks by reference; a "view" points at the
// caller's memory and is only valid during the call that made it.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint8_t *y = nullptr;
    uint8_t *uv = nullptr;
    uint64_t phy_y = 0;
    uint64_t phy_uv = 0;
    uint64_t pts = 0;
    uint32_t frame_id = 0;
    bool view = false;            // the caller's memory, not ours
    SceneMark prior_scene;        // what the memory's last user left in it
    bool scene = false;           // from the sensor pictures' pool
    MemBlock *block = nullptr;    // owned memory, back to the pool on destruction
    ~Picture();
};
using PicRef = std::shared_ptr<Picture>;

// A new picture of width x height (stride = width, rounded up to 16);
// `scene` for sensor pictures, which scene_render draws.
PicRef pic_alloc(uint32_t width, uint32_t height, bool scene = false);
// A raw picture: `planes` planes of width x height 16-bit pixels one after the
// other (stride 2 x width); y is plane 0.
PicRef pic_alloc_raw(uint32_t width, uint32_t height, uint32_t planes);
// The simulator picture behind a caller's image record (by priv or by its
// luma address) when the record describes it unchanged; else a view of the
// caller's memory; null when the record is unusable (no addresses, odd sizes).
PicRef pic_from_image(const kr_image_buf_t *image);
// A picture of the given size that owns its memory: `pic` itself when it is
// ours and of that size, else a copy (cropped, or padded by repeating the last
// row and column).
PicRef pic_own(const PicRef &pic, uint32_t width, uint32_t height);
// Who gave a hold out: only the same module, device and channel take it back.
constexpr uint32_t hold_owner(int32_t mod, uint32_t dev, uint32_t chn) {
    return (uint32_t(mod) << 16) | ((dev & 0xff) << 8) | (chn & 0xff);
}
// Fills an image record describing pic, with priv = a hold that keeps the
// picture alive until hold_release.
void pic_to_image(const PicRef &pic, kr_image_buf_t *image, int32_t pipe_id, uint32_t owner);
// Hold records given out in kr_image_buf_t::priv.
void *hold_create(const PicRef &pic, uint32_t owner);
// The picture of a live hold, or null for anything else.
PicRef hold_picture(void *hold);
// Ends a hold of that owner; false when it is no live hold of that owner.
bool hold_release(void *hold, uint32_t owner);

// ---- journal and faults -----------------------------------------------------

// Runs body unless a fault is injected for name; journals name, args and result.
int32_t call_enter(const char *name, bool *faulted);
void call_leave(const char *name, std::initializer_list<int64_t> args, bool per_frame, int32_t result);

// What the SDK's C interface gives for a body that ran out of memory or
// threads: an error of that call, never an exception through it.
template <typename Body>
int32_t run_body(Body &&body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return KR_ERR_NOMEM;
    } catch (const std::system_error &) {
        return KR_ERR_NOMEM;
    }
}

template <typename Body>
int32_t call(const char *name, std::initializer_list<int64_t> args, Body &&body) {
    bool faulted = false;
    int32_t result = call_enter(name, &faulted);
    if (!faulted) result = run_body(body);
    call_leave(name, args, false, result);
    return result;
}

// Per-frame calls are journaled only when the test asks for them.
template <typename Body>
int32_t call_frame(const char *name, std::initializer_list<int64_t> args, Body &&body) {
    bool faulted = false;
    int32_t result = call_enter(name, &faulted);
    if (!faulted) result = run_body(body);
    call_leave(name, args, true, result);
    return result;
}

// Starts a thread; false when the system cannot make one (the caller undoes
// what it set up for it).
template <typename... Args>
bool spawn(std::thread &thread, Args &&...args) {
    try {
        thread = std::thread(std::forward<Args>(args)...);
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

// ---- bindings ------------------------------------------------------------------

struct Endpoint {
    int32_t mod = 0;
    uint32_t dev = 0;
    uint32_t chn = 0;
    bool operator==(const Endpoint &o) const { return mod == o.mod && dev == o.dev && chn == o.chn; }
};

// Hands a picture to every destination bound to src.
void deliver(const Endpoint &src, const PicRef &pic);
// True when any binding has this module/device as source or destination.
bool is_bound(int32_t mod, uint32_t dev);
// Removes every binding of this module/device.
void unbind_all(int32_t mod, uint32_t dev);
// True when a source is bound to the destination (mod, dev, chn).
bool has_source(int32_t mod, uint32_t dev, uint32_t chn);
// What each block does with a picture delivered to it.
void vps_accept(uint32_t grp, const PicRef &pic);
void venc_accept(uint32_t chn, const PicRef &pic);
void vot_accept(uint32_t chn, const PicRef &pic);
int32_t vin_mode_of(uint32_t pipe, uint32_t *mode);  // 0 when set
// Geometry a configured MIPI host receives; false when it has no attributes.
bool mipi_host_geometry(uint32_t host, uint32_t *width, uint32_t *height, uint32_t *fps, uint32_t *vcs);

// ---- codec channels ------------------------------------------------------------

// Encoder and decoder channels: each receiving channel has a worker thread.
// Chn has lock, cv, worker, run, receiving, alive and an input queue.
template <typename Chn>
void stop_worker(Chn &c) {
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(c.lock);
        c.receiving = false;
        c.run = false;
        c.input.clear();
        t = std::move(c.worker);
    }
    c.cv.notify_all();
    if (t.joinable()) t.join();
}

// Stops the worker and marks the channel gone, so that every waiter returns.
template <typename Chn>
void retire(Chn &c) {
    stop_worker(c);
    {
        std::lock_guard<std::mutex> lk(c.lock);
        c.alive = false;
    }
    c.cv.notify_all();
}

// The channel table of a codec block. Channels exist between the first
// Module_Init and the matching last Module_Uninit (calls nest).
template <typename Chn, uint32_t N>
struct CodecBlock {
    using Ref = std::shared_ptr<Chn>;
    std::mutex lock;
    int32_t users = 0;
    Ref chns[N];

    Ref find(uint32_t chn) {
        if (chn >= N) return nullptr;
        std::lock_guard<std::mutex> g(lock);
        return chns[chn];
    }

    template <typename Fn>
    int32_t with_chn(uint32_t chn, Fn fn) {
        if (chn >= N) return KR_ERR_INVALID_ID;
        Ref c = find(chn);
        if (!c) return KR_ERR_UNEXIST;
        std::lock_guard<std::mutex> lk(c->lock);
        return fn(*c);
    }

    int32_t module_init() {
        std::lock_guard<std::mutex> g(lock);
        ++users;
        return 0;
    }

    // The last user's uninit takes what the program left behind with it,
    // bindings included.
    int32_t module_uninit(int32_t mod) {
        Ref left[N];
        {
            std::lock_guard<std::mutex> g(lock);
            if (users == 0) return KR_ERR_NOT_INIT;
            if (--users > 0) return 0;
            for (uint32_t i = 0; i < N; ++i) left[i] = std::move(chns[i]);
        }
        for (uint32_t i = 0; i < N; ++i) {
            if (!left[i]) continue;
            unbind_all(mod, i);
            retire(*left[i]);
        }
        return 0;
    }

    // Adds a channel made by make() (null: out of memory) to a free slot.
    template <typename Make>
    int32_t create(uint32_t chn, Make make) {
        if (chn >= N) return KR_ERR_INVALID_ID;
        std::lock_guard<std::mutex> g(lock);
        if (users == 0) return KR_ERR_NOT_INIT;
        if (chns[chn]) return KR_ERR_EXIST;
        Ref c = make();
        if (!c) return KR_ERR_NOMEM;
        chns[chn] = std::move(c);
        return 0;
    }

    // Not while it receives or is bound.
    int32_t destroy(int32_t mod, uint32_t chn) {
        if (chn >= N) return KR_ERR_INVALID_ID;
        Ref c;
        {
            std::lock_guard<std::mutex> g(lock);
            c = chns[chn];
            if (!c) return KR_ERR_UNEXIST;
            if (is_bound(mod, chn)) return KR_ERR_NOT_PERM;
            {
                std::lock_guard<std::mutex> clk(c->lock);
                if (c->receiving) return KR_ERR_NOT_PERM;
            }
            chns[chn].reset();
        }
        retire(*c);
        return 0;
    }

    // Starts the worker; on_start(chn) sets the channel up under its lock.
    template <typename OnStart>
    int32_t start(uint32_t chn, void (*work)(Ref), OnStart on_start) {
        if (chn >= N) return KR_ERR_INVALID_ID;
        Ref c = find(chn);
        if (!c) return KR_ERR_UNEXIST;
        std::lock_guard<std::mutex> lk(c->lock);
        if (c->receiving) return KR_ERR_EXIST;
        on_start(*c);
        c->receiving = true;
        c->run = true;
        if (!spawn(c->worker, work, c)) {
            c->receiving = false;
            c->run = false;
            return KR_ERR_NOMEM;
        }
        return 0;
    }

    int32_t stop(uint32_t chn) {
        if (chn >= N) return KR_ERR_INVALID_ID;
        Ref c = find(chn);
        if (!c) return KR_ERR_UNEXIST;
        {
            std::lock_guard<std::mutex> lk(c->lock);
            if (!c->receiving) return KR_ERR_NOT_PERM;
        }
        stop_worker(*c);
        return 0;
    }

    // Power off: every channel goes, module users included.
    void reset() {
        Ref all[N];
        {
            std::lock_guard<std::mutex> g(lock);
            for (uint32_t i = 0; i < N; ++i) all[i] = std::move(chns[i]);
            users = 0;
        }
        for (Ref &c : all)
            if (c) retire(*c);
    }
};

// Names the calling thread "zq_sim_<block><id>" (at most 15 characters), so
// that top, perf and the benchmark tell the blocks' workers apart.
void name_thread(const char *block, uint32_t id);

// ---- time, waiting ------------------------------------------------------------

// Microseconds of the board clock (host realtime plus the offset).
uint64_t board_time_us();
// Deadline for a millisecond timeout (-1: none).
struct Deadline {
    explicit Deadline(int32_t timeout_ms);
    // Waits on cv until pred or the deadline; returns pred().
    template <typename Pred>
    bool wait(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, Pred pred) {
        if (forever) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_until(lock, until, pred);
    }
    bool forever = false;
    std::chrono::steady_clock::time_point until;
};

// ---- reset ------------------------------------------------------------------------

// Every block's "power off": stop its threads and forget its objects.
void vin_reset();
void vps_reset();
void venc_reset();
void vdec_reset();
void vot_reset();
void rgn_reset();
void sys_reset();
void mipi_reset();
void vp_reset();

// Overlay of the regions attached to VPS (grp, chn) onto pic (owned by the
// caller, already a private copy). False when nothing is shown there.
bool rgn_has_overlay(uint32_t grp, uint32_t chn);
void rgn_apply(uint32_t grp, uint32_t chn, Picture *pic);

// Scene of the simulated sensors.
void scene_render(Picture *pic, uint32_t frame_id);
// A private copy of a sensor picture whose memory holds its scene frame as
// drawn, made by drawing that frame again into a pooled block (a few
// rectangles instead of a copy of every pixel); null for any other picture.
PicRef scene_copy(const Picture &src);

}  // namespace zq_sim
