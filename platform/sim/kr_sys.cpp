// SYS block of the simulator: bindings between blocks, the VIN-to-VPS modes
// and physically contiguous memory.
#include "kr_sys.h"

#include <string.h>

#include <vector>

#include "sim_core.h"

namespace zq_sim {

namespace {

// Kept as the caller gave it. Destinations are compared through dst_key, so the stored channel of
// a VPS or VENC destination has no effect on matching.
struct Binding {
    Endpoint src;
    Endpoint dst;
};

// lock guards the three other members. It is not recursive, so code that holds it must not call
// functions here that take it, such as is_bound or has_source.
struct SysState {
    std::mutex lock;
    std::vector<Binding> bindings;
    // -1 means no mode was set: vin_mode_of then fails and KR_SYS_Bind accepts either channel of
    // the pipe.
    int32_t vin_mode[4] = {-1, -1, -1, -1};
    std::vector<MemBlock *> blocks;  // of KR_SYS_Alloc
};

SysState &sys() {
    // Created on first use and never deleted, so threads still running at process exit do not meet
    // a destroyed mutex.
    static SysState *s = new SysState;
    return *s;
}

// Which (source module, destination module) pairs exist, and the id ranges of
// each side. Destinations name a group or channel; VPS and VIN sources a channel.
struct BindRule {
    int32_t src_mod;
    int32_t dst_mod;
};
// Direction matters: a pair missing here is refused by KR_SYS_Bind. VENC stands only on the
// destination side and VIN only on the source side.
const BindRule kBindRules[] = {
    {KR_ID_VIN, KR_ID_VPS},  {KR_ID_VPS, KR_ID_VPS},  {KR_ID_VPS, KR_ID_VENC}, {KR_ID_VPS, KR_ID_VOT},
    {KR_ID_VDEC, KR_ID_VPS}, {KR_ID_VDEC, KR_ID_VENC}, {KR_ID_VDEC, KR_ID_VOT}, {KR_ID_VOT, KR_ID_VPS},
    {KR_ID_VOT, KR_ID_VENC},
};

// Must not be smaller than the number of VPS groups in kRanges, or a long legal chain would be
// taken for a loop.
constexpr int kMaxGroupChain = 8;  // a chain of groups is at most all of them

struct ModRange {
    int32_t mod;
    uint32_t dev_max;
    uint32_t chn_max;
};
// Both limits are exclusive: a VPS endpoint has dev 0 to 7 and chn 0 to 5. The VIN limit of 4 must
// match the size of vin_mode, which KR_SYS_Bind indexes with the checked dev.
const ModRange kRanges[] = {
    {KR_ID_VIN, 4, 2}, {KR_ID_VOT, 1, 1}, {KR_ID_VPS, 8, 6}, {KR_ID_VENC, 33, 33}, {KR_ID_VDEC, 32, 1},
};

bool in_range(const Endpoint &e) {
    for (const ModRange &r : kRanges)
        if (r.mod == e.mod) return e.dev < r.dev_max && e.chn < r.chn_max;
    return false;
}

bool rule_exists(const Endpoint &src, const Endpoint &dst) {
    for (const BindRule &r : kBindRules)
        if (r.src_mod == src.mod && r.dst_mod == dst.mod) return true;
    return false;
}

// The VIN channel a pipe feeds VPS from, by its mode.
uint32_t vin_channel_for_mode(int32_t mode) {
    // Of the modes 0 to 8 that KR_SYS_SetVINVPSMode lets in, 1, 3 and 6 fall to channel 0.
    switch (mode) {
    case 0: case 2: case 4: case 5: case 7: case 8: return 1;
    default: return 0;
    }
}

// True when group `from` already takes, through VPS-to-VPS bindings, what
// group `to` gives: binding from -> to would send pictures round for ever.
bool vps_feeds_on_locked(uint32_t from, uint32_t to) {
    // Walks upstream from `from`; the way is unique because a group has one source. With 0 -> 1
    // and 1 -> 2 bound, a request for 2 -> 0 steps from 2 to 1, then finds 0 as the source of 1
    // and returns true. The caller holds the lock, which also keeps the pointer into the vector
    // valid.
    for (int hops = 0; hops < kMaxGroupChain; ++hops) {
        const Binding *up = nullptr;
        for (const Binding &b : sys().bindings)
            if (b.dst.mod == KR_ID_VPS && b.dst.dev == from && b.src.mod == KR_ID_VPS) up = &b;
        if (!up) return false;
        if (up->src.dev == to) return true;
        from = up->src.dev;
    }
    // Running out of hops counts as a loop, so the binding is refused.
    return true;
}

Endpoint to_endpoint(const kr_sys_bind_t *b) { return Endpoint{b->enModId, b->s32DevId, b->s32ChnId}; }

// Destinations are groups (VPS takes channel 0 as "the group") and channels.
Endpoint dst_key(const Endpoint &dst) {
    // VPS group 2 channel 3 and group 2 channel 0 give the same key, so both count as one
    // destination. A VOT destination keeps its channel.
    Endpoint key = dst;
    if (key.mod == KR_ID_VPS || key.mod == KR_ID_VENC) key.chn = 0;
    return key;
}

}  // namespace

int32_t vin_mode_of(uint32_t pipe, uint32_t *mode) {
    // On failure, for a bad pipe or one without a mode, *mode is left untouched.
    if (pipe >= 4) return -1;
    std::lock_guard<std::mutex> g(sys().lock);
    if (sys().vin_mode[pipe] < 0) return -1;
    *mode = static_cast<uint32_t>(sys().vin_mode[pipe]);
    return 0;
}

// Every destination takes one source, so no source has more destinations
// than there are: VPS groups, encoder channels and the display channel.
constexpr int kMaxDestinations = 8 + 33 + 1;

void deliver(const Endpoint &src, const PicRef &pic) {
    Endpoint dsts[kMaxDestinations];
    int n = 0;
    {
        // The destinations are copied out and the lock is dropped before any accept function runs,
        // so a block that calls back into the bindings cannot deadlock. A binding removed in
        // between can still receive this one picture.
        std::lock_guard<std::mutex> g(sys().lock);
        for (const Binding &b : sys().bindings)
            if (b.src == src && n < kMaxDestinations) dsts[n++] = b.dst;
    }
    for (int i = 0; i < n; ++i) {
        // VPS and VENC are addressed by their device number, VOT by its channel.
        switch (dsts[i].mod) {
        case KR_ID_VPS: vps_accept(dsts[i].dev, pic); break;
        case KR_ID_VENC: venc_accept(dsts[i].dev, pic); break;
        case KR_ID_VOT: vot_accept(dsts[i].chn, pic); break;
        default: break;
        }
    }
}

// Either side counts. For VDEC, which the rules allow only as a source, true means that its
// pictures go to another block.
bool is_bound(int32_t mod, uint32_t dev) {
    std::lock_guard<std::mutex> g(sys().lock);
    for (const Binding &b : sys().bindings)
        if ((b.src.mod == mod && b.src.dev == dev) || (b.dst.mod == mod && b.dst.dev == dev)) return true;
    return false;
}

void unbind_all(int32_t mod, uint32_t dev) {
    std::lock_guard<std::mutex> g(sys().lock);
    auto &list = sys().bindings;
    for (auto it = list.begin(); it != list.end();) {
        bool mine = (it->src.mod == mod && it->src.dev == dev) || (it->dst.mod == mod && it->dst.dev == dev);
        // erase returns the element after the removed one, so the iterator must not be advanced
        // again or a neighbour would be skipped.
        it = mine ? list.erase(it) : it + 1;
    }
}

bool has_source(int32_t mod, uint32_t dev, uint32_t chn) {
    // Asking about any channel of a VPS group answers for the whole group.
    Endpoint key = dst_key(Endpoint{mod, dev, chn});
    std::lock_guard<std::mutex> g(sys().lock);
    for (const Binding &b : sys().bindings)
        if (dst_key(b.dst) == key) return true;
    return false;
}

// The list of allocated blocks is kept, so KR_SYS_Free still finds memory handed out before the
// reset.
void sys_reset() {
    std::lock_guard<std::mutex> g(sys().lock);
    sys().bindings.clear();
    for (int32_t &m : sys().vin_mode) m = -1;
}

namespace {

// Journals a bind call and runs body on its two checked endpoints.
template <typename Body>
int32_t bind_call(const char *name, const kr_sys_bind_t *src, const kr_sys_bind_t *dst, Body body) {
    // The arguments are read for the journal before the null check, so a missing endpoint is
    // journaled as -1.
    return call(name, {src ? src->enModId : -1, src ? src->s32DevId : -1, dst ? dst->enModId : -1,
                       dst ? dst->s32DevId : -1},
                [&]() -> int32_t {
                    if (!src || !dst) return KR_ERR_NULL_PTR;
                    Endpoint s = to_endpoint(src), d = to_endpoint(dst);
                    // The bodies rely on this check: KR_SYS_Bind uses the device number as an
                    // array index.
                    if (!in_range(s) || !in_range(d)) return KR_ERR_INVALID_ID;
                    return body(s, d);
                });
}

}  // namespace

}  // namespace zq_sim

using namespace zq_sim;

extern "C" {

int32_t KR_SYS_Bind(const kr_sys_bind_t *src, const kr_sys_bind_t *dst) {
    return bind_call(__func__, src, dst, [](const Endpoint &s, const Endpoint &d) -> int32_t {
        if (!rule_exists(s, d)) return KR_ERR_NOT_SUPPORT;
        // A group bound to itself needs its own test, as vps_feeds_on_locked follows only bindings
        // that already exist.
        if (s.mod == KR_ID_VPS && d.mod == KR_ID_VPS && s.dev == d.dev) return KR_ERR_ILLEGAL_PARAM;
        // The checks and the insertion share one locked section, so two concurrent calls cannot
        // both claim a destination.
        std::lock_guard<std::mutex> g(sys().lock);
        if (s.mod == KR_ID_VIN) {
            int32_t mode = sys().vin_mode[s.dev];
            // With mode 4, for example, only channel 1 of the pipe can be bound.
            if (mode >= 0 && s.chn != vin_channel_for_mode(mode)) return KR_ERR_ILLEGAL_PARAM;
        }
        if (s.mod == KR_ID_VPS && d.mod == KR_ID_VPS && vps_feeds_on_locked(s.dev, d.dev)) return KR_ERR_ILLEGAL_PARAM;
        for (const Binding &b : sys().bindings) {
            // Repeating an existing binding also ends here.
            if (dst_key(b.dst) == dst_key(d)) return KR_ERR_EXIST;  // one source per destination
        }
        sys().bindings.push_back(Binding{s, d});
        return 0;
    });
}

int32_t KR_SYS_UnBind(const kr_sys_bind_t *src, const kr_sys_bind_t *dst) {
    return bind_call(__func__, src, dst, [](const Endpoint &s, const Endpoint &d) -> int32_t {
        std::lock_guard<std::mutex> g(sys().lock);
        auto &list = sys().bindings;
        for (auto it = list.begin(); it != list.end(); ++it) {
            // The source must match as stored, the destination only by key: a binding made to VPS
            // group 1 channel 2 can be removed by naming channel 0.
            if (it->src == s && dst_key(it->dst) == dst_key(d)) {
                list.erase(it);
                return 0;
            }
        }
        return KR_ERR_UNEXIST;
    });
}

int32_t KR_SYS_SetVINVPSMode(uint32_t pipe_id, uint32_t mode) {
    return call(__func__, {pipe_id, mode}, [&]() -> int32_t {
        if (pipe_id >= 4) return KR_ERR_INVALID_ID;
        if (mode > 8) return KR_ERR_ILLEGAL_PARAM;
        std::lock_guard<std::mutex> g(sys().lock);
        // KR_SYS_Bind checks the channel against the mode only when binding, so a later change
        // could leave a binding that contradicts it.
        for (const Binding &b : sys().bindings)
            if (b.src.mod == KR_ID_VIN && b.src.dev == pipe_id) return KR_ERR_NOT_PERM;  // bound: mode fixed
        sys().vin_mode[pipe_id] = static_cast<int32_t>(mode);
        return 0;
    });
}

int32_t KR_SYS_Alloc(uint64_t *phy_addr, void **vir_addr, uint32_t size) {
    return call(__func__, {size}, [&]() -> int32_t {
        if (!phy_addr || !vir_addr) return KR_ERR_NULL_PTR;
        // The upper limit is 512 MiB, and exactly that size is still accepted.
        if (size == 0 || size > (512u << 20)) return KR_ERR_ILLEGAL_PARAM;
        MemBlock *b = mem_alloc(size);
        if (!b) return KR_ERR_NOMEM;
        memset(b->vir, 0, size);
        {
            std::lock_guard<std::mutex> g(sys().lock);
            sys().blocks.push_back(b);
        }
        *phy_addr = b->phy;
        *vir_addr = b->vir;
        return 0;
    });
}

int32_t KR_SYS_Free(uint64_t phy_addr, void *vir_addr) {
    return call(__func__, {static_cast<int64_t>(phy_addr)}, [&]() -> int32_t {
        MemBlock *found = nullptr;
        {
            std::lock_guard<std::mutex> g(sys().lock);
            auto &list = sys().blocks;
            for (auto it = list.begin(); it != list.end(); ++it) {
                // Both addresses must belong to the same block and be its start; an address inside
                // a block is refused.
                if ((*it)->phy == phy_addr && (*it)->vir == vir_addr) {
                    found = *it;
                    // Taken off the list under the lock, so of two concurrent calls for one block
                    // only one reaches mem_free.
                    list.erase(it);
                    break;
                }
            }
        }
        if (!found) return KR_ERR_ILLEGAL_PARAM;
        mem_free(found);
        return 0;
    });
}

}  // extern "C"
