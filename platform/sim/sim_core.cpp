// Pictures, simulated physical memory, journal, faults and reset of the board
// simulator.
#include "sim_core.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zq_sim.h"

namespace zq_sim {

// ---- memory -----------------------------------------------------------------------

namespace {

// Both maps list the same blocks and change together under lock, which also guards the user and
// scene fields inside the blocks. A block resting in the picture pool stays listed.
struct MemRegistry {
    std::mutex lock;
    std::map<uintptr_t, MemBlock *> by_vir;  // start address -> block
    std::map<uint64_t, MemBlock *> by_phy;
    uint64_t next_phy = 0x100000000ull;      // above 4 GiB, so a lost cast shows
};

MemRegistry &mem() {
    static MemRegistry *registry = new MemRegistry;  // outlives every thread
    return *registry;
}

// Finds the block that holds the whole range, not just its start. upper_bound gives the first
// block beyond start, so the one before it is the only candidate. For a block at 0x1000 of 0x100
// bytes, 0x10f0 with size 0x10 fits exactly, and size 0x11 gives null.
template <typename Map, typename Key, typename BaseOf>
MemBlock *find_in(Map &map, Key start, size_t size, BaseOf base_of) {
    auto it = map.upper_bound(start);
    if (it == map.begin()) return nullptr;
    --it;
    MemBlock *block = it->second;
    Key base = base_of(block);
    if (start < base || start - base + size > block->size) return nullptr;
    return block;
}

uintptr_t vir_base(const MemBlock *b) { return reinterpret_cast<uintptr_t>(b->vir); }
uint64_t phy_base(const MemBlock *b) { return b->phy; }

// The caller must hold mem().lock.
MemBlock *find_vir_locked(const void *vir, size_t size) {
    return find_in(mem().by_vir, reinterpret_cast<uintptr_t>(vir), size, vir_base);
}

}  // namespace

MemBlock *mem_alloc(size_t size) {
    if (size == 0) return nullptr;
    // aligned_alloc wants a multiple of the alignment, and whole 4096-byte pages are one. 5000
    // bytes become 8192, so next_phy moves on by 12288.
    size_t rounded = (size + 4095) & ~size_t(4095);
    void *p = aligned_alloc(64, rounded);
    if (!p) return nullptr;
    auto *block = new MemBlock;
    block->vir = static_cast<uint8_t *>(p);
    // The requested size and not the rounded one: lookups end there, and the picture pool files
    // the block under it.
    block->size = size;
    MemRegistry &r = mem();
    std::lock_guard<std::mutex> g(r.lock);
    block->phy = r.next_phy;
    r.next_phy += rounded + 4096;  // a gap, so that no two blocks touch
    r.by_vir[reinterpret_cast<uintptr_t>(block->vir)] = block;
    r.by_phy[block->phy] = block;
    return block;
}

// Takes the block out of both maps before freeing it. In the other order a new block could get the
// same address, and its fresh entry would be erased here.
void mem_free(MemBlock *block) {
    if (!block) return;
    {
        MemRegistry &r = mem();
        std::lock_guard<std::mutex> g(r.lock);
        r.by_vir.erase(reinterpret_cast<uintptr_t>(block->vir));
        r.by_phy.erase(block->phy);
    }
    free(block->vir);
    delete block;
}

// The lock covers the lookup alone; the caller must make sure that the block is not freed while it
// uses the pointer.
MemBlock *mem_find_vir(const void *vir, size_t size) {
    if (!vir) return nullptr;
    std::lock_guard<std::mutex> g(mem().lock);
    return find_vir_locked(vir, size);
}

MemBlock *mem_find_phy(uint64_t phy, size_t size) {
    if (!phy) return nullptr;
    std::lock_guard<std::mutex> g(mem().lock);
    return find_in(mem().by_phy, phy, size, phy_base);
}

// Accepts an address anywhere inside a block. The block refers to its picture weakly, so the
// result is null once the last reference is gone, and otherwise keeps the picture alive for the
// caller.
std::shared_ptr<Picture> mem_user_of(const void *vir) {
    if (!vir) return nullptr;
    std::lock_guard<std::mutex> g(mem().lock);
    MemBlock *block = find_vir_locked(vir, 1);
    return block ? block->user.lock() : nullptr;
}

// Starts from a fresh mark, so rectangles noted for the previous scene are forgotten. Frame 0
// stands for no scene in the functions below.
void mem_set_scene(MemBlock *block, uint32_t frame_id, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> g(mem().lock);
    block->scene = SceneMark{};
    block->scene.frame = frame_id;
    block->scene.width = width;
    block->scene.height = height;
}

void mem_scene_dirty(MemBlock *block, const SceneRect &r) {
    if (r.width <= 0 || r.height <= 0) return;
    std::lock_guard<std::mutex> g(mem().lock);
    SceneMark &m = block->scene;
    if (m.frame == 0) return;
    // With the list full, the mark is dropped altogether. Forgetting one rectangle would let
    // changed pixels pass for scene pixels, while a missing mark merely means that the scene
    // cannot be relied on.
    if (m.dirty_count == SceneMark::kMaxDirty) {
        m = SceneMark{};
        return;
    }
    m.dirty[m.dirty_count++] = r;
}

// True only if the block still shows exactly this picture's scene frame, at this size, with
// nothing drawn on it. Views and pictures numbered 0 do not qualify.
bool mem_scene_pristine(const Picture &pic) {
    if (!pic.scene || !pic.block || pic.view || pic.frame_id == 0) return false;
    std::lock_guard<std::mutex> g(mem().lock);
    const SceneMark &m = pic.block->scene;
    return m.frame == pic.frame_id && m.width == pic.width && m.height == pic.height && m.dirty_count == 0;
}

// ---- picture pool -----------------------------------------------------------------

namespace {

// Free blocks by size: a 1080p picture is 3 MB, and fresh pages would cost
// more than the copy they are for.
// Sensor pictures keep a pool of their own, so that their blocks come back
// still holding a scene frame (see scene_render).
struct Pool {
    std::mutex lock;
    std::unordered_map<size_t, std::vector<MemBlock *>> free_blocks[2];  // by kind, then size
    // Counted per kind and per size; pool_put frees what comes back beyond 24.
    static constexpr size_t kKeepPerSize = 24;
};

Pool &pool() {
    static Pool *p = new Pool;
    return *p;
}

// Takes the block returned last and leaves its old pixels and scene mark in place, so callers must
// not expect cleared memory. A new block is allocated after the pool lock is released.
MemBlock *pool_get(size_t size, int kind) {
    {
        Pool &p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        auto &list = p.free_blocks[kind][size];
        if (!list.empty()) {
            MemBlock *b = list.back();
            list.pop_back();
            return b;
        }
    }
    return mem_alloc(size);
}

void pool_put(MemBlock *block, int kind) {
    {
        Pool &p = pool();
        std::lock_guard<std::mutex> g(p.lock);
        auto &list = p.free_blocks[kind][block->size];
        if (list.size() < Pool::kKeepPerSize) {
            list.push_back(block);
            return;
        }
    }
    mem_free(block);
}

}  // namespace

// A view has no block and leaves the memory to its owner.
Picture::~Picture() {
    if (block) {
        {
            std::lock_guard<std::mutex> g(mem().lock);
            // Has to come before pool_put: afterwards another thread may already have taken the
            // block and entered its own picture as user.
            block->user.reset();
        }
        pool_put(block, scene ? 1 : 0);
    }
}

// Makes an NV12 picture in one block, chroma right behind luma. 1920x1080 needs 2073600 + 1036800
// = 3110400 bytes; a width of 1366 gets a stride of 1376. Pixels are whatever the block held
// before. Null means a size outside 1 to 8192, or no memory.
PicRef pic_alloc(uint32_t width, uint32_t height, bool scene) {
    if (width == 0 || height == 0 || width > 8192 || height > 8192) return nullptr;
    uint32_t stride = (width + 15) & ~15u;
    size_t luma = size_t(stride) * height;
    size_t bytes = luma + size_t(stride) * ((height + 1) / 2);
    MemBlock *block = pool_get(bytes, scene ? 1 : 0);
    if (!block) return nullptr;
    auto pic = std::make_shared<Picture>();
    pic->scene = scene;
    pic->width = width;
    pic->height = height;
    pic->stride = stride;
    pic->block = block;
    pic->y = block->vir;
    pic->uv = block->vir + luma;
    pic->phy_y = block->phy;
    pic->phy_uv = block->phy + luma;
    {
        std::lock_guard<std::mutex> g(mem().lock);
        block->user = pic;
        // The mark left by the last user moves to the picture, where it tells what the old pixels
        // show. The block itself starts unmarked, since the new owner may write anything.
        pic->prior_scene = block->scene;
        block->scene = SceneMark{};
    }
    return pic;
}

// Two bytes per sample with the planes stacked one after another: two planes of 1920x1080 take 2 x
// 4147200 bytes. uv points at the second plane; a third follows it at the same distance.
PicRef pic_alloc_raw(uint32_t width, uint32_t height, uint32_t planes) {
    if (width == 0 || height == 0 || width > 8192 || height > 8192 || planes == 0 || planes > 3) return nullptr;
    MemBlock *block = pool_get(size_t(width) * 2 * height * planes, 0);
    if (!block) return nullptr;
    auto pic = std::make_shared<Picture>();
    pic->width = width;
    pic->height = height;
    pic->stride = width * 2;
    pic->block = block;
    pic->y = block->vir;
    pic->phy_y = block->phy;
    pic->uv = planes > 1 ? block->vir + size_t(width) * 2 * height : nullptr;
    pic->phy_uv = planes > 1 ? block->phy + uint64_t(width) * 2 * height : 0;
    {
        std::lock_guard<std::mutex> g(mem().lock);
        block->user = pic;
    }
    return pic;
}

namespace {

// A virtual address wins and is taken as given. A physical one must lie in a known block with all
// size bytes, or the result is null.
uint8_t *plane_address(uint8_t *vir, uint64_t phy, size_t size) {
    if (vir) return vir;
    if (!phy) return nullptr;
    MemBlock *b = mem_find_phy(phy, size);
    return b ? b->vir + (phy - b->phy) : nullptr;
}

}  // namespace

// Tries to find one of our own pictures behind the image before it makes a view, because such a
// picture can be passed on by reference while a view has to be copied. Only a view takes its pts
// and frame_id from the image.
PicRef pic_from_image(const kr_image_buf_t *image) {
    if (!image) return nullptr;
    const kr_image_addr_t &a = image->addr;
    if (a.width < 2 || a.height < 2 || (a.width & 1) || (a.height & 1)) return nullptr;
    uint32_t stride = a.stride ? a.stride : a.width;
    if (stride < a.width) return nullptr;
    if (image->priv) {
        // hold_picture gives null for a pointer it does not know. The address and size are
        // compared as well, since the caller may have filled the same struct with another image.
        PicRef held = hold_picture(image->priv);
        if (held && held->y == a.vir_addr[0] && held->width == a.width && held->height == a.height) return held;
    }
    size_t luma = size_t(stride) * a.height;
    uint8_t *y = plane_address(a.vir_addr[0], a.phy_addr[0], luma);
    if (!y) return nullptr;
    uint8_t *uv = plane_address(a.vir_addr[1], a.phy_addr[1], luma / 2);
    if (!uv) {
        // A chroma address was given but could not be resolved, which is an error; the contiguous
        // layout is assumed only when there is none at all.
        if (a.vir_addr[1] || a.phy_addr[1]) return nullptr;
        uv = y + luma;  // one contiguous NV12 block
    }
    if (PicRef ours = mem_user_of(y)) {
        if (ours->y == y && ours->uv == uv && ours->width == a.width && ours->height == a.height &&
            ours->stride == stride)
            return ours;
    }
    auto view = std::make_shared<Picture>();
    view->width = a.width;
    view->height = a.height;
    view->stride = stride;
    view->y = y;
    view->uv = uv;
    view->phy_y = a.phy_addr[0];
    view->phy_uv = a.phy_addr[1];
    view->pts = image->pts;
    view->frame_id = image->frame_id;
    view->view = true;
    return view;
}

// Gives a picture of exactly this size whose memory does not belong to a caller. Without a view
// and with a matching size that is the input itself. Otherwise it is a copy, cropped or padded by
// repeating the edge: from 1080 to 1088 lines, rows 1080 to 1087 repeat row 1079 and chroma rows
// 540 to 543 repeat row 539.
PicRef pic_own(const PicRef &pic, uint32_t width, uint32_t height) {
    if (!pic) return nullptr;
    if (!pic->view && pic->width == width && pic->height == height) return pic;
    PicRef out = pic_alloc(width, height);
    if (!out) return nullptr;
    out->pts = pic->pts;
    out->frame_id = pic->frame_id;
    uint32_t copy_w = std::min(width, pic->width);
    for (uint32_t r = 0; r < height; ++r) {
        uint32_t src_r = std::min(r, pic->height - 1);
        uint8_t *dst = out->y + size_t(r) * out->stride;
        memcpy(dst, pic->y + size_t(src_r) * pic->stride, copy_w);
        if (copy_w < width) memset(dst + copy_w, dst[copy_w - 1], width - copy_w);
    }
    for (uint32_t r = 0; r < height / 2; ++r) {
        uint32_t src_r = std::min(r, pic->height / 2 - 1);
        uint8_t *dst = out->uv + size_t(r) * out->stride;
        memcpy(dst, pic->uv + size_t(src_r) * pic->stride, copy_w);
        // Repeats the last U and V pair, not the last byte: with copy_w at 1280, bytes 1278 and
        // 1279 are written over and over up to the width.
        for (uint32_t c = copy_w; c + 1 < width; c += 2) {
            dst[c] = dst[copy_w - 2];
            dst[c + 1] = dst[copy_w - 1];
        }
    }
    return out;
}

// ---- holds ----------------------------------------------------------------------------

namespace {

// Keeps a picture alive while a caller outside has it. Its address travels in priv, and owner
// names the block and channel that may release it.
struct Hold {
    PicRef pic;
    uint32_t owner;
};

struct HoldRegistry {
    std::mutex lock;
    // Pointers from callers are looked up here by value before they are followed, so a stale or
    // foreign priv is simply not found.
    std::unordered_set<Hold *> live;
};

HoldRegistry &holds() {
    static HoldRegistry *h = new HoldRegistry;
    return *h;
}

}  // namespace

void *hold_create(const PicRef &pic, uint32_t owner) {
    auto *h = new Hold{pic, owner};
    std::lock_guard<std::mutex> g(holds().lock);
    holds().live.insert(h);
    return h;
}

PicRef hold_picture(void *hold) {
    std::lock_guard<std::mutex> g(holds().lock);
    auto it = holds().live.find(static_cast<Hold *>(hold));
    return it == holds().live.end() ? nullptr : (*it)->pic;
}

// False means an unknown hold or another owner, and then nothing changes.
bool hold_release(void *hold, uint32_t owner) {
    Hold *h = static_cast<Hold *>(hold);
    {
        std::lock_guard<std::mutex> g(holds().lock);
        auto it = holds().live.find(h);
        if (it == holds().live.end() || (*it)->owner != owner) return false;
        holds().live.erase(it);
    }
    // Deleted outside the lock, since this may drop the last reference, and ~Picture then takes
    // the memory and pool locks.
    delete h;
    return true;
}

// Overwrites the whole struct, an old priv included, and creates a hold that must later go to
// hold_release with the same owner. The 16-bit fields are wide enough for the 8192 limit of
// pic_alloc.
void pic_to_image(const PicRef &pic, kr_image_buf_t *image, int32_t pipe_id, uint32_t owner) {
    memset(image, 0, sizeof(*image));
    image->pipe_id = pipe_id;
    image->frame_id = pic->frame_id;
    image->buf_index = static_cast<int32_t>(pic->frame_id % 8);
    image->img_format = KR_IMG_FORMAT_YUV;
    image->plane_count = 2;
    image->buf_type = 0;
    image->size[0] = pic->stride * pic->height;
    image->size[1] = pic->stride * pic->height / 2;
    image->pts = pic->pts;
    image->addr.width = static_cast<uint16_t>(pic->width);
    image->addr.height = static_cast<uint16_t>(pic->height);
    image->addr.stride = static_cast<uint16_t>(pic->stride);
    image->addr.vir_addr[0] = pic->y;
    image->addr.vir_addr[1] = pic->uv;
    image->addr.phy_addr[0] = pic->phy_y;
    image->addr.phy_addr[1] = pic->phy_uv;
    image->priv = hold_create(pic, owner);
}

// ---- journal and faults -----------------------------------------------------------

namespace {

// The first skip calls pass, then times calls fail with code. With skip 2 and times 1 the third
// call fails, and the fourth passes again.
struct Fault {
    int32_t code = 0;
    int32_t skip = 0;
    int32_t times = 0;  // -1 always
};

struct Journal {
    std::mutex lock;
    std::deque<zq_sim_call_t> calls;
    std::unordered_map<std::string, Fault> faults;
    // Lets call_enter return without the lock while no fault is set, which is the usual case.
    std::atomic<bool> any_fault{false};
    std::atomic<bool> frames{false};
    static constexpr size_t kKeep = 8192;
};

Journal &journal() {
    static Journal *j = new Journal;
    return *j;
}

}  // namespace

// faulted is reported apart from the code, because a fault may be set with code 0.
int32_t call_enter(const char *name, bool *faulted) {
    Journal &j = journal();
    *faulted = false;
    if (!j.any_fault.load(std::memory_order_relaxed)) return 0;
    std::lock_guard<std::mutex> g(j.lock);
    auto it = j.faults.find(name);
    if (it == j.faults.end()) return 0;
    Fault &f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return 0;
    }
    int32_t code = f.code;
    // The entry goes with its last failure. A times of -1 does not get in here and stays until it
    // is cleared.
    if (f.times > 0 && --f.times == 0) {
        j.faults.erase(it);
        j.any_fault = !j.faults.empty();
    }
    *faulted = true;
    return code;
}

// Per-frame calls are recorded only when asked for, as they would soon push the other calls out. A
// name too long for its field is cut, and arguments after the fourth are left out.
void call_leave(const char *name, std::initializer_list<int64_t> args, bool per_frame, int32_t result) {
    Journal &j = journal();
    if (per_frame && !j.frames.load(std::memory_order_relaxed)) return;
    zq_sim_call_t c{};
    snprintf(c.name, sizeof(c.name), "%s", name);
    int n = 0;
    for (int64_t a : args) {
        if (n == 4) break;
        c.args[n++] = a;
    }
    c.arg_count = n;
    c.result = result;
    std::lock_guard<std::mutex> g(j.lock);
    // The oldest call makes room for the new one, so from then on indexes shift by one with each
    // recorded call.
    if (j.calls.size() >= Journal::kKeep) j.calls.pop_front();
    j.calls.push_back(c);
}

// ---- time -------------------------------------------------------------------------------

namespace {
std::atomic<int64_t> g_clock_offset_ns{0};
}

// Wall clock plus the offset set by zq_sim_clock_set_offset, in whole microseconds: an offset of
// 1500000 ns adds 1500. A sum below zero gives 0.
uint64_t board_time_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec + g_clock_offset_ns.load();
    return ns < 0 ? 0 : uint64_t(ns) / 1000;
}

void name_thread(const char *block, uint32_t id) {
    // Linux allows 15 characters and a terminator for a thread name; snprintf cuts longer ones,
    // which pthread_setname_np would refuse.
    char name[16];
    snprintf(name, sizeof(name), "zq_sim_%s%u", block, id);
    pthread_setname_np(pthread_self(), name);
}

// A negative timeout means no limit, and 0 is due at once. The steady clock keeps waits free of
// the board clock's offset and of wall clock changes.
Deadline::Deadline(int32_t timeout_ms) {
    if (timeout_ms < 0) {
        forever = true;
        return;
    }
    until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace zq_sim

// ---- test hooks ---------------------------------------------------------------------------

using namespace zq_sim;

extern "C" {

void zq_sim_journal_clear(void) {
    std::lock_guard<std::mutex> g(journal().lock);
    journal().calls.clear();
}

void zq_sim_journal_frames(int32_t enable) { journal().frames = enable != 0; }

int32_t zq_sim_journal_count(void) {
    std::lock_guard<std::mutex> g(journal().lock);
    return static_cast<int32_t>(journal().calls.size());
}

// Index 0 is the oldest call still kept. The entry is copied out, so it stays valid when the
// journal moves on.
int32_t zq_sim_journal_get(int32_t index, zq_sim_call_t *out) {
    if (!out) return -1;
    std::lock_guard<std::mutex> g(journal().lock);
    if (index < 0 || size_t(index) >= journal().calls.size()) return -1;
    *out = journal().calls[index];
    return 0;
}

int32_t zq_sim_journal_count_of(const char *name) {
    if (!name) return 0;
    std::lock_guard<std::mutex> g(journal().lock);
    int32_t n = 0;
    for (const auto &c : journal().calls) n += strcmp(c.name, name) == 0;
    return n;
}

// Returns the first match at or after from, or -1. Passing the last result plus one walks through
// further matches; a negative from starts at 0.
int32_t zq_sim_journal_find(const char *name, int32_t from) {
    if (!name) return -1;
    std::lock_guard<std::mutex> g(journal().lock);
    for (size_t i = from < 0 ? 0 : size_t(from); i < journal().calls.size(); ++i)
        if (strcmp(journal().calls[i].name, name) == 0) return static_cast<int32_t>(i);
    return -1;
}

// Replaces an earlier fault of the same name, counters included. A times of 0 is refused, as such
// a fault would have no effect to count down.
int32_t zq_sim_fault_set(const char *name, int32_t code, int32_t skip, int32_t times) {
    if (!name || times == 0 || times < -1 || skip < 0) return -1;
    Journal &j = journal();
    std::lock_guard<std::mutex> g(j.lock);
    j.faults[name] = Fault{code, skip, times};
    j.any_fault = true;
    return 0;
}

void zq_sim_fault_clear(const char *name) {
    if (!name) return;
    Journal &j = journal();
    std::lock_guard<std::mutex> g(j.lock);
    j.faults.erase(name);
    // Recomputed, so that calls take the path without the lock again once the last fault is gone.
    j.any_fault = !j.faults.empty();
}

void zq_sim_fault_clear_all(void) {
    Journal &j = journal();
    std::lock_guard<std::mutex> g(j.lock);
    j.faults.clear();
    j.any_fault = false;
}

void zq_sim_clock_set_offset(int64_t offset_ns) { g_clock_offset_ns = offset_ns; }
int64_t zq_sim_clock_get_offset(void) { return g_clock_offset_ns.load(); }

void *zq_sim_phys_to_virt(uint64_t phy_addr, uint32_t size) {
    std::lock_guard<std::mutex> g(mem().lock);
    // A size of 0 asks for the single address; otherwise the whole range must lie in one block.
    MemBlock *b = find_in(mem().by_phy, phy_addr, size ? size : 1, phy_base);
    return b ? b->vir + (phy_addr - b->phy) : nullptr;
}

uint64_t zq_sim_virt_to_phys(const void *vir_addr) {
    if (!vir_addr) return 0;
    std::lock_guard<std::mutex> g(mem().lock);
    MemBlock *b = find_vir_locked(vir_addr, 1);
    // Keeps the offset within the block: 16 bytes into a block at 0x100003000 gives 0x100003010. 0
    // means an unknown address.
    return b ? b->phy + (static_cast<const uint8_t *>(vir_addr) - b->vir) : 0;
}

// Runs while the program exits. The memory, pool, hold and journal registries are allocated once
// and not deleted, so they are still there whatever static objects have gone.
static void reset_at_exit() { zq_sim_reset(); }

// Threads of the simulator must not outlive the objects of the program.
static const int s_reset_registered = (atexit(reset_at_exit), 0);

// Producers first, so that nothing is delivered into a block being torn down.
void zq_sim_reset(void) {
    static void (*const order[])() = {
        vin_reset, vdec_reset, vps_reset, venc_reset, vot_reset, rgn_reset, sys_reset, mipi_reset, vp_reset,
    };
    for (auto reset : order) reset();
    // Done after the blocks are down, so calls recorded during the teardown are cleared too and
    // the next test starts with an empty journal, no faults and per-frame recording off.
    zq_sim_fault_clear_all();
    zq_sim_journal_clear();
    zq_sim_journal_frames(0);
}

}  // extern "C"
