// Frame rings. The writer never waits on a reader, so a reader holding a
// pointer into the ring can be overtaken. Two things make that safe:
//  - every word the writer and the readers share is accessed atomically, and
//    the frame bytes are stored with relaxed atomic words;
//  - a control trailer behind the data area publishes, before the writer
//    touches any byte, how far into the stream it is about to write
//    (`claimed`), and each frame record carries a sequence word. A reader
//    compares them with the stream position of the frame it holds
//    (shm_stream_intact), seqlock fashion.
// Stream positions are byte positions that never go back: the data area of
// `size` bytes is lap after lap of that stream, a restart at offset 0 moves
// on to the next lap. A byte at stream position v is rewritten exactly when
// the writer claims position v + size.
#include "shm_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "cmap.h"
#include "log_ctrl.h"

static_assert(offsetof(shm_user_t, id) == 0);
static_assert(offsetof(shm_user_t, index) == 32);
static_assert(offsetof(shm_user_t, offset) == 36);
static_assert(offsetof(shm_user_t, readers) == 40);
static_assert(offsetof(shm_user_t, reserved) == 44);
static_assert(offsetof(shm_user_t, callback) == 48);
static_assert(offsetof(shm_info_t, offset) == 0);
static_assert(offsetof(shm_info_t, length) == 4);
static_assert(offsetof(shm_info_t, frame) == 8);
static_assert(offsetof(shm_frame_info_t, type) == 0);
static_assert(offsetof(shm_frame_info_t, stream_flag) == 4);
static_assert(offsetof(shm_frame_info_t, stream_word) == 8);
static_assert(offsetof(shm_frame_info_t, length) == 12);
static_assert(offsetof(shm_frame_info_t, pts) == 16);
static_assert(offsetof(shm_frame_info_t, time) == 24);
static_assert(offsetof(shm_frame_info_t, frame_rate) == 28);
static_assert(offsetof(shm_frame_info_t, width) == 32);
static_assert(offsetof(shm_frame_info_t, height) == 36);
static_assert(offsetof(shm_frame_info_t, reserved) == 40);

// Per frame record: sequence 2n+1 while frame n is being written, 2n+2 once
// it is complete (0: never written); its stream position.
struct shm_rec_ctrl_t {
    uint64_t seq;
    uint64_t vpos;
};

struct shm_ctrl_s {
    uint32_t wake_seq;    // futex word, bumped on every put
    uint32_t waiters;     // readers sleeping in shm_stream_wait
    uint32_t writer_gen;  // bumped by every writer creation
    uint32_t reserved0;
    uint64_t frames;      // frames ever put: the number of the next frame
    uint64_t lap_base;    // stream position of data offset 0 in this lap
    uint64_t claimed;     // stream position up to which writing has begun
    uint64_t reserved1[3];
    // followed by `infos` shm_rec_ctrl_t
};
static_assert(sizeof(shm_ctrl_s) == 64);
static_assert(sizeof(shm_rec_ctrl_t) == 16);

struct shm_map_entry_s {
    char key[64];
    void *block;
    uint32_t size;       // block length
    uint32_t ref_count;  // live handles holding the block
    // The first creation fixes the layout; a handle with other counts would
    // index outside the block.
    uint32_t users;
    uint32_t infos;
    uint32_t data_size;
    std::vector<shm_stream_t *> owners;  // slot -> live handle that owns it
};
typedef shm_map_entry_s shm_map_entry_t;

namespace {

// Creation and destruction of every ring take this lock: they write the slot
// ids and the map; put/get never take it.
std::mutex s_registry_mutex;
cmap_t s_shmmap;
bool s_shmmap_ready = false;

template <class T>
std::atomic_ref<T> atom(T &word)
{
    return std::atomic_ref<T>(word);
}

constexpr auto relaxed = std::memory_order_relaxed;

// Orders the seqlock's plain-position loads and stores. ThreadSanitizer does
// not model fences (and warns about them); every word a fence orders here is
// atomic, so it has nothing to report either way, and a full barrier keeps
// the hardware ordering in that build.
inline void ring_fence(std::memory_order order)
{
#if defined(__SANITIZE_THREAD__)
    (void)order;
    __sync_synchronize();
#else
    std::atomic_thread_fence(order);
#endif
}
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

struct layout_t {
    uint64_t info_off;
    uint64_t data_off;
    uint64_t ctrl_off;
    uint64_t total;
};

layout_t layout_of(uint32_t users, uint32_t infos, uint32_t size)
{
    layout_t l;
    l.info_off = static_cast<uint64_t>(users) * sizeof(shm_user_t);
    l.data_off = l.info_off + static_cast<uint64_t>(infos) * sizeof(shm_info_t);
    l.ctrl_off = (l.data_off + size + 63) & ~static_cast<uint64_t>(63);
    l.total = l.ctrl_off + sizeof(shm_ctrl_s) + static_cast<uint64_t>(infos) * sizeof(shm_rec_ctrl_t);
    return l;
}

shm_rec_ctrl_t *rec_ctrl(shm_stream_t *h, uint32_t i)
{
    return reinterpret_cast<shm_rec_ctrl_t *>(h->ctrl + 1) + i;
}

void copy_text(char *dst, size_t cap, const char *src)
{
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, cap - n);
}

// Frame bytes go in as relaxed atomic words so that a reader being overtaken
// reads stale or new bytes, never undefined ones; intact() tells which.
void store_bytes(uint8_t *dst, const uint8_t *src, size_t n)
{
    while (n > 0 && reinterpret_cast<uintptr_t>(dst) % 8 != 0) {
        atom(*dst).store(*src, relaxed);
        ++dst, ++src, --n;
    }
    for (; n >= 8; dst += 8, src += 8, n -= 8) {
        uint64_t word;
        memcpy(&word, src, 8);
        atom(*reinterpret_cast<uint64_t *>(dst)).store(word, relaxed);
    }
    for (; n > 0; ++dst, ++src, --n) atom(*dst).store(*src, relaxed);
}

void store_frame(shm_frame_info_t *dst, const shm_frame_info_t *src)
{
    uint64_t words[sizeof(shm_frame_info_t) / 8];
    memcpy(words, src, sizeof(words));
    auto *out = reinterpret_cast<uint64_t *>(dst);
    for (size_t i = 0; i < sizeof(words) / 8; ++i) atom(out[i]).store(words[i], relaxed);
}

void load_frame(shm_frame_info_t *dst, shm_frame_info_t *src)
{
    uint64_t words[sizeof(shm_frame_info_t) / 8];
    auto *in = reinterpret_cast<uint64_t *>(src);
    for (size_t i = 0; i < sizeof(words) / 8; ++i) words[i] = atom(in[i]).load(relaxed);
    memcpy(dst, words, sizeof(words));
}

long futex_call(uint32_t *word, int op, uint32_t value, const struct timespec *timeout, bool shared)
{
    if (!shared) op |= FUTEX_PRIVATE_FLAG;
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

bool is_reader(const shm_stream_t *h)
{
    return h->role == SHM_STREAM_ROLE_READER;
}

void print_slots(shm_stream_t *h)
{
    for (uint32_t i = 1; i < h->users; ++i) printf("%d=>%s ", i, h->user[i].id);
    printf("\n");
}

// A reader's release mark: the writer acquires every mark before it writes,
// so a reader's accesses to bytes it let go of are ordered before the writer
// reuses them. It costs the writer one load per slot and never a wait.
void mark_release(shm_stream_t *h)
{
    if (h->index == 0) return;
    uint32_t &mark = h->user[h->index].reserved;
    atom(mark).store(atom(mark).load(relaxed) + 1, release);
}

// A re-created writer restarts the ring at index 0: follow it.
void follow_writer(shm_stream_t *h)
{
    uint32_t gen = atom(h->ctrl->writer_gen).load(acquire);
    if (gen == h->writer_gen) return;
    h->writer_gen = gen;
    atom(h->user[h->index].index).store(0, release);
}

uint32_t write_index(shm_stream_t *h)
{
    return atom(h->user[0].index).load(acquire) % h->infos;
}

uint32_t read_index(shm_stream_t *h)
{
    return atom(h->user[h->index].index).load(relaxed) % h->infos;
}

void set_read_index(shm_stream_t *h, uint32_t r)
{
    atom(h->user[h->index].index).store(r % h->infos, release);
}

// A reader handle; whether it still owns its slot is asked under its mutex,
// since a take-over changes that from another thread.
bool reader_ok(shm_stream_t *h)
{
    return h && is_reader(h);
}

enum class snap_t { ok, gone, stale };

// Copies record r out seqlock fashion. `gone`: its bytes are overwritten
// already (skip just this frame); `stale`: the writer lapped us and the
// record is being rewritten or holds an older frame (resynchronise).
snap_t snapshot(shm_stream_t *h, uint32_t r, shm_info_t *out, uint64_t *vpos, uint64_t *number)
{
    shm_rec_ctrl_t *rc = rec_ctrl(h, r);
    shm_info_t *rec = &h->info[r];
    uint64_t s1 = atom(rc->seq).load(acquire);
    out->offset = atom(rec->offset).load(relaxed);
    out->length = atom(rec->length).load(relaxed);
    load_frame(&out->frame, &rec->frame);
    *vpos = atom(rc->vpos).load(relaxed);
    ring_fence(acquire);
    uint64_t s2 = atom(rc->seq).load(relaxed);
    uint64_t claimed = atom(h->ctrl->claimed).load(relaxed);
    if (s1 != s2 || s1 == 0 || (s1 & 1) != 0) return snap_t::stale;
    *number = s1 / 2 - 1;
    if (*number < h->next_frame) return snap_t::stale;
    if (out->offset > h->size || out->length > h->size - out->offset) return snap_t::stale;
    if (claimed > *vpos + h->size) return snap_t::gone;
    return snap_t::ok;
}

int32_t read_frame(shm_stream_t *h, shm_frame_info_t *info, uint8_t **data, uint32_t *length, bool consume)
{
    if (length) *length = 0;
    if (!reader_ok(h)) return -1;
    cmtx_guard lock(h->mutex);
    if (!h->owns_slot) return -1;
    follow_writer(h);
    mark_release(h);
    h->held_valid = 0;
    // Each pass either returns or moves r towards w; a lap resync ends it.
    for (uint32_t pass = 0; pass < h->infos; ++pass) {
        uint32_t w = write_index(h);
        uint32_t r = read_index(h);
        if (w == r) return -1;
        shm_info_t rec;
        uint64_t vpos = 0, number = 0;
        snap_t state = snapshot(h, r, &rec, &vpos, &number);
        if (state == snap_t::stale) {
            set_read_index(h, w);
            continue;
        }
        if (state == snap_t::gone) {
            h->next_frame = number + 1;
            set_read_index(h, r + 1);
            continue;
        }
        if (info) *info = rec.frame;
        if (data) *data = h->data + rec.offset;
        if (length) *length = rec.length;
        h->held_vpos = vpos;
        h->held_valid = 1;
        if (consume) {
            h->next_frame = number + 1;
            set_read_index(h, r + 1);
        }
        return 0;
    }
    return -1;
}

shm_map_entry_t *find_entry(const char *name)
{
    if (!s_shmmap_ready) return nullptr;
    return static_cast<shm_map_entry_t *>(cmap_pkey_find(&s_shmmap, name));
}

// Another handle loses its slot (and, with `take_ref`, the map reference it
// held) to a new handle created with the same id.
void orphan(shm_stream_t *old, bool take_ref)
{
    cmtx_guard lock(old->mutex);
    old->owns_slot = 0;
    if (take_ref) old->holds_ref = 0;
}

void attach_writer(shm_stream_t *h, const char *id)
{
    shm_user_t *slot0 = &h->user[0];
    if (h->entry && h->entry->owners[0] && h->entry->owners[0] != h) orphan(h->entry->owners[0], false);
    // Bump the generation first: readers that see it restart at index 0.
    atom(h->ctrl->writer_gen).fetch_add(1, std::memory_order_acq_rel);
    // A new lap: nothing the old writer left can pass for intact any more.
    uint64_t lap = atom(h->ctrl->lap_base).load(relaxed);
    atom(h->ctrl->lap_base).store(lap + h->size, relaxed);
    atom(slot0->index).store(0, release);
    atom(slot0->offset).store(0, relaxed);
    copy_text(slot0->id, sizeof(slot0->id), id);
    uint32_t readers = 0;
    for (uint32_t i = 1; i < h->users; ++i) {
        if (h->user[i].id[0] == 0) continue;
        ZQ_LOGI("reader user[%d].id:%s", i, h->user[i].id);
        atom(h->user[i].index).store(0, release);
        ++readers;
    }
    atom(slot0->readers).store(readers, release);
    h->index = 0;
    if (h->entry) h->entry->owners[0] = h;
    print_slots(h);
}

bool attach_reader(shm_stream_t *h, const char *id)
{
    h->writer_gen = atom(h->ctrl->writer_gen).load(acquire);
    h->next_frame = atom(h->ctrl->frames).load(acquire);
    uint32_t w = write_index(h);
    for (uint32_t i = 1; i < h->users; ++i) {
        if (strncmp(h->user[i].id, id, SHM_STREAM_ID_LEN - 1) != 0) continue;
        h->index = i;
        atom(h->user[i].index).store(w, release);
        if (h->entry) h->entry->owners[i] = h;
        return true;
    }
    for (uint32_t i = 1; i < h->users; ++i) {
        if (h->user[i].id[0] != 0) continue;
        h->index = i;
        atom(h->user[i].index).store(w, release);
        atom(h->user[i].callback).store(0, relaxed);
        atom(h->user[0].readers).fetch_add(1, std::memory_order_acq_rel);
        copy_text(h->user[i].id, sizeof(h->user[i].id), id);
        if (h->entry) h->entry->owners[i] = h;
        ZQ_LOGI("reader user[%d].id:%s", i, h->user[i].id);
        print_slots(h);
        return true;
    }
    return false;
}

void release_block(shm_stream_t *h)
{
    if (h->type == SHM_STREAM_TYPE_SYSV) {
        shm_stream_unmap(h);
    } else if (h->holds_ref) {
        shm_stream_unmalloc(h);
    }
}

}  // namespace

extern "C" {

shm_stream_t *shm_stream_create(const char *id, const char *name, uint32_t users, uint32_t infos,
                                uint32_t size, int32_t role, int32_t type)
{
    if (!id || !name || id[0] == 0 || name[0] == 0) {
        ZQ_LOGE("shm_stream_create needs an id and a name");
        return nullptr;
    }
    if (role == 3) role = SHM_STREAM_ROLE_WRITER;
    if (role != SHM_STREAM_ROLE_READER && role != SHM_STREAM_ROLE_WRITER) {
        ZQ_LOGE("shm_stream_create role %d unknown, id:%s", role, id);
        return nullptr;
    }
    if (users == 0 || infos == 0 || (role == SHM_STREAM_ROLE_READER && users < 2)) {
        ZQ_LOGE("shm_stream_create bad counts users:%u infos:%u role:%d", users, infos, role);
        return nullptr;
    }
    layout_t l = layout_of(users, infos, size);
    if (l.total > UINT32_MAX) {
        ZQ_LOGE("shm_stream_create ring too large: %llu bytes", static_cast<unsigned long long>(l.total));
        return nullptr;
    }

    shm_stream_t *h = static_cast<shm_stream_t *>(calloc(1, sizeof(shm_stream_t)));
    if (!h) return nullptr;
    copy_text(h->name, sizeof(h->name), name);
    h->users = users;
    h->infos = infos;
    h->size = size;
    h->role = role;
    h->type = type;
    h->shm_id = -1;
    h->owns_slot = 1;
    h->holds_ref = 1;

    std::lock_guard<std::mutex> registry(s_registry_mutex);
    void *block = nullptr;
    if (type == SHM_STREAM_TYPE_SYSV) {
        block = shm_stream_mmap(h, h->name, static_cast<uint32_t>(l.total));
    } else if (type == SHM_STREAM_TYPE_HEAP) {
        block = shm_stream_malloc(h, h->name, static_cast<uint32_t>(l.total));
        if (block) {
            shm_map_entry_t *e = h->entry;
            if (e->users != users || e->infos != infos || e->data_size != size) {
                ZQ_LOGE("ring %s has users:%u infos:%u size:%u, asked users:%u infos:%u size:%u", h->name,
                        e->users, e->infos, e->data_size, users, infos, size);
                shm_stream_unmalloc(h);
                block = nullptr;
            } else {
                shm_stream_malloc_fix(h, id, h->name, users, block);
            }
        }
    }
    if (!block) {
        ZQ_LOGE("shm_stream_mmap error");
        free(h);
        return nullptr;
    }

    h->mutex = cmtx_create();
    if (!h->mutex) {
        ZQ_LOGE("cmtx_create error");
        release_block(h);
        free(h);
        return nullptr;
    }
    h->user = static_cast<shm_user_t *>(block);
    h->info = reinterpret_cast<shm_info_t *>(static_cast<uint8_t *>(block) + l.info_off);
    h->data = static_cast<uint8_t *>(block) + l.data_off;
    h->ctrl = reinterpret_cast<shm_ctrl_s *>(static_cast<uint8_t *>(block) + l.ctrl_off);
    ZQ_LOGI("handle: %p, id:%s, handle->name:%s, addr:%p, size: %d, users: %d, infos: %d", static_cast<void *>(h),
            id, h->name, block, static_cast<int32_t>(size), static_cast<int32_t>(users),
            static_cast<int32_t>(infos));

    bool attached = true;
    {
        cmtx_guard lock(h->mutex);
        if (role == SHM_STREAM_ROLE_WRITER) {
            attach_writer(h, id);
        } else {
            attached = attach_reader(h, id);
        }
    }
    if (!attached) {
        ZQ_LOGE("no free reader slot in %s for %s", h->name, id);
        release_block(h);
        cmtx_delete(h->mutex);
        free(h);
        return nullptr;
    }
    return h;
}

int32_t shm_stream_destory(shm_stream_t *handle)
{
    if (!handle) return -1;
    {
        std::lock_guard<std::mutex> registry(s_registry_mutex);
        cmtx_guard lock(handle->mutex);
        ZQ_LOGI("destory shm, handle->index:%d", handle->index);
        if (handle->owns_slot) {
            shm_user_t *slot = &handle->user[handle->index];
            if (is_reader(handle)) {
                mark_release(handle);
                uint32_t readers = atom(handle->user[0].readers).load(acquire);
                while (readers > 0 &&
                       !atom(handle->user[0].readers).compare_exchange_weak(readers, readers - 1,
                                                                            std::memory_order_acq_rel)) {
                }
            }
            memset(slot->id, 0, sizeof(slot->id));
            if (handle->entry) handle->entry->owners[handle->index] = nullptr;
            handle->owns_slot = 0;
        }
        release_block(handle);
    }
    cmtx_delete(handle->mutex);
    free(handle);
    return 0;
}

int32_t shm_stream_put(shm_stream_t *handle, const shm_frame_info_t *info, const uint8_t *data, uint32_t length)
{
    if (!handle || handle->role != SHM_STREAM_ROLE_WRITER || !info || (!data && length > 0)) return -1;
    if (shm_stream_readers(handle) <= 0) return -1;
    if (length > handle->size) {
        ZQ_LOGE("frame of %u bytes does not fit ring %s of %u bytes", length, handle->name, handle->size);
        return -1;
    }
    cmtx_guard lock(handle->mutex);
    if (!handle->owns_slot) return -1;
    for (uint32_t i = 1; i < handle->users; ++i) (void)atom(handle->user[i].reserved).load(acquire);

    shm_user_t *slot0 = &handle->user[0];
    shm_ctrl_s *ctrl = handle->ctrl;
    uint32_t w = atom(slot0->index).load(relaxed) % handle->infos;
    uint32_t offset = atom(slot0->offset).load(relaxed);
    uint64_t lap = atom(ctrl->lap_base).load(relaxed);
    if (offset > handle->size || length > handle->size - offset) {
        offset = 0;
        lap += handle->size;
        atom(ctrl->lap_base).store(lap, relaxed);
    }
    uint64_t vpos = lap + offset;
    uint64_t number = atom(ctrl->frames).load(relaxed);
    shm_rec_ctrl_t *rc = rec_ctrl(handle, w);
    shm_info_t *rec = &handle->info[w];

    // Announce first, then write: a reader that sees any new byte also sees
    // the announcement.
    atom(ctrl->claimed).store(vpos + length, relaxed);
    atom(rc->seq).store(2 * number + 1, relaxed);
    ring_fence(release);
    store_frame(&rec->frame, info);
    atom(rec->length).store(length, relaxed);
    atom(rec->offset).store(offset, relaxed);
    atom(rc->vpos).store(vpos, relaxed);
    store_bytes(handle->data + offset, data, length);
    atom(rc->seq).store(2 * number + 2, release);
    atom(ctrl->frames).store(number + 1, release);
    atom(slot0->offset).store(offset + length, relaxed);
    atom(slot0->index).store((w + 1) % handle->infos, release);

    atom(ctrl->wake_seq).fetch_add(1, std::memory_order_seq_cst);
    if (atom(ctrl->waiters).load(std::memory_order_seq_cst) > 0)
        futex_call(&ctrl->wake_seq, FUTEX_WAKE, 1, nullptr, handle->type == SHM_STREAM_TYPE_SYSV);
    return 0;
}

int32_t shm_stream_get(shm_stream_t *handle, shm_frame_info_t *info, uint8_t **data, uint32_t *length)
{
    return read_frame(handle, info, data, length, true);
}

int32_t shm_stream_front(shm_stream_t *handle, shm_frame_info_t *info, uint8_t **data, uint32_t *length)
{
    return read_frame(handle, info, data, length, false);
}

int32_t shm_stream_post(shm_stream_t *handle)
{
    if (!reader_ok(handle)) return -1;
    cmtx_guard lock(handle->mutex);
    if (!handle->owns_slot) return -1;
    follow_writer(handle);
    mark_release(handle);
    uint32_t r = read_index(handle);
    if (write_index(handle) != r) {
        // The frame's number is known only from its record; a rewritten
        // record just leaves next_frame lower, which costs nothing.
        uint64_t seq = atom(rec_ctrl(handle, r)->seq).load(acquire);
        if (seq != 0 && (seq & 1) == 0 && seq / 2 > handle->next_frame) handle->next_frame = seq / 2;
        set_read_index(handle, r + 1);
    }
    return 0;
}

int32_t shm_stream_sync(shm_stream_t *handle)
{
    if (!reader_ok(handle)) return -1;
    cmtx_guard lock(handle->mutex);
    if (!handle->owns_slot) return -1;
    follow_writer(handle);
    mark_release(handle);
    uint32_t w = write_index(handle);
    if (w != read_index(handle)) set_read_index(handle, w);
    return 0;
}

int32_t shm_stream_remains(shm_stream_t *handle)
{
    if (!handle) return -1;
    cmtx_guard lock(handle->mutex);
    if (!handle->owns_slot) return -1;
    if (is_reader(handle)) follow_writer(handle);
    uint32_t w = write_index(handle);
    uint32_t r = read_index(handle);
    return static_cast<int32_t>((w + handle->infos - r) % handle->infos);
}

int32_t shm_stream_readers(shm_stream_t *handle)
{
    if (!handle) return -1;
    return static_cast<int32_t>(atom(handle->user[0].readers).load(acquire));
}

int32_t shm_stream_wait(shm_stream_t *handle, int32_t timeout_ms)
{
    if (!reader_ok(handle)) return -1;
    struct timespec now, deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int64_t deadline_ns = deadline.tv_sec * 1000000000LL + deadline.tv_nsec +
                          static_cast<int64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000000LL;
    shm_ctrl_s *ctrl = handle->ctrl;
    bool shared = handle->type == SHM_STREAM_TYPE_SYSV;
    for (;;) {
        // Count ourselves in before reading the word: the writer reads the
        // count after bumping it, so one of the two sees the other.
        atom(ctrl->waiters).fetch_add(1, std::memory_order_seq_cst);
        uint32_t seen = atom(ctrl->wake_seq).load(std::memory_order_seq_cst);
        if (shm_stream_remains(handle) > 0) {
            atom(ctrl->waiters).fetch_sub(1, std::memory_order_seq_cst);
            return 0;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = deadline_ns - (now.tv_sec * 1000000000LL + now.tv_nsec);
        if (left <= 0) {
            atom(ctrl->waiters).fetch_sub(1, std::memory_order_seq_cst);
            return -1;
        }
        struct timespec rel = {static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
        futex_call(&ctrl->wake_seq, FUTEX_WAIT, seen, &rel, shared);
        // The writer wakes one sleeper only, so that its cost does not grow
        // with the readers; each woken reader passes the wake on.
        if (atom(ctrl->waiters).fetch_sub(1, std::memory_order_seq_cst) > 1 &&
            atom(ctrl->wake_seq).load(std::memory_order_seq_cst) != seen)
            futex_call(&ctrl->wake_seq, FUTEX_WAKE, 1, nullptr, shared);
    }
}

int32_t shm_stream_intact(shm_stream_t *handle)
{
    if (!reader_ok(handle)) return 0;
    cmtx_guard lock(handle->mutex);
    if (!handle->owns_slot || !handle->held_valid) return 0;
    // Orders the caller's reads of the frame before the look at `claimed`.
    ring_fence(acquire);
    uint64_t claimed = atom(handle->ctrl->claimed).load(relaxed);
    mark_release(handle);
    return claimed <= handle->held_vpos + handle->size ? 1 : 0;
}

int32_t shm_stream_info_callback_register(shm_stream_t *handle, shm_stream_callback_t callback)
{
    if (!handle) return -1;
    cmtx_guard lock(handle->mutex);
    if (!handle->owns_slot) return -1;
    atom(handle->user[handle->index].callback).store(reinterpret_cast<uint64_t>(callback), release);
    return 0;
}

int32_t shm_stream_info_callback_unregister(shm_stream_t *handle)
{
    return shm_stream_info_callback_register(handle, nullptr);
}

int32_t shm_stream_readers_callback(shm_stream_t *handle, const shm_frame_info_t *info, void *user, int32_t value)
{
    if (!handle || !info) return -1;
    struct target_t {
        uint32_t slot;
        char id[SHM_STREAM_ID_LEN];
        shm_stream_callback_t fn;
    };
    // Collected under the registry lock (ids change only under it) and
    // called outside it, so a callback may open or close rings.
    std::vector<target_t> targets;
    {
        std::lock_guard<std::mutex> registry(s_registry_mutex);
        for (uint32_t i = 1; i < handle->users; ++i) {
            uint64_t fn = atom(handle->user[i].callback).load(acquire);
            if (handle->user[i].id[0] == 0 || fn == 0) continue;
            target_t t;
            t.slot = i;
            copy_text(t.id, sizeof(t.id), handle->user[i].id);
            t.fn = reinterpret_cast<shm_stream_callback_t>(fn);
            targets.push_back(t);
        }
    }
    for (const target_t &t : targets) {
        ZQ_LOGI("max_users:%d i:%d user[i].id:%s user[i].callback:%p", handle->users, t.slot, t.id,
                reinterpret_cast<void *>(t.fn));
        shm_frame_info_t copy = *info;
        t.fn(&copy, user, value);
    }
    return 0;
}

void *shm_stream_mmap(shm_stream_t *handle, const char *name, uint32_t length)
{
    if (!handle || !name) return nullptr;
    if (strchr(name, '/')) {
        ZQ_LOGE("ring name %s must not hold '/'", name);
        return nullptr;
    }
    char path[64];
    snprintf(path, sizeof(path), ".%s", name);
    int fd = open(path, O_CREAT | O_EXCL | O_RDWR, 0777);
    if (fd < 0) {
        ZQ_LOGW("open name:%s error errno:%d %s", path, errno, strerror(errno));
    } else {
        close(fd);
    }
    key_t key = ftok(path, 'g');
    int id = shmget(key, length, IPC_CREAT | 0666);
    if (id < 0) {
        ZQ_LOGE("shmget errno:%d %s", errno, strerror(errno));
        return nullptr;
    }
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        ZQ_LOGE("shmat failed errno:%d %s", errno, strerror(errno));
        return nullptr;
    }
    struct shmid_ds ds;
    memset(&ds, 0, sizeof(ds));
    shmctl(id, IPC_STAT, &ds);
    // An older segment with another layout would be read outside its records.
    if (ds.shm_segsz != length) {
        ZQ_LOGE("segment of %s has %zu bytes, not %u", name, static_cast<size_t>(ds.shm_segsz), length);
        shmdt(addr);
        return nullptr;
    }
    ZQ_LOGI("shm_nattch:%d", static_cast<int32_t>(ds.shm_nattch));
    if (ds.shm_nattch == 1) memset(addr, 0, length);
    handle->shm_id = id;
    handle->user = static_cast<shm_user_t *>(addr);
    return addr;
}

int32_t shm_stream_unmap(shm_stream_t *handle)
{
    if (!handle || !handle->user) return -1;
    int32_t ret = shmdt(handle->user);
    handle->user = nullptr;
    return ret;
}

void *shm_stream_malloc(shm_stream_t *handle, const char *name, uint32_t length)
{
    if (!handle || !name) return nullptr;
    if (!s_shmmap_ready) {
        if (cmap_init(&s_shmmap) != 0) return nullptr;
        s_shmmap_ready = true;
    }
    shm_map_entry_t *e = find_entry(name);
    if (e) {
        e->ref_count++;
        handle->entry = e;
        return e->block;
    }
    e = new (std::nothrow) shm_map_entry_t();
    void *block = calloc(1, length);
    bool ok = e && block;
    if (ok) {
        try {
            e->owners.assign(handle->users, nullptr);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (ok) {
        copy_text(e->key, sizeof(e->key), name);
        e->block = block;
        e->size = length;
        e->ref_count = 1;
        e->users = handle->users;
        e->infos = handle->infos;
        e->data_size = handle->size;
        ok = cmap_pkey_insert(&s_shmmap, e->key, e) == 0;
        if (!ok) ZQ_LOGE("cmap_pkey_insert %s error", name);
    }
    if (!ok) {
        free(block);
        delete e;
        return nullptr;
    }
    handle->entry = e;
    return block;
}

int32_t shm_stream_malloc_fix(shm_stream_t *handle, const char *id, const char *name, uint32_t users, void *block)
{
    (void)name;
    if (!handle || !id || !block || !handle->entry) return -1;
    shm_map_entry_t *e = handle->entry;
    shm_user_t *slots = static_cast<shm_user_t *>(block);
    // Only the slot this handle will take over counts: the writer's is slot
    // 0, a reader's is the first reader slot holding the id. Its live owner
    // hands slot and reference over, so destroying both handles later
    // releases the block once, not twice.
    uint32_t first = is_reader(handle) ? 1 : 0;
    uint32_t last = is_reader(handle) ? users : 1;
    for (uint32_t i = first; i < last && i < e->users; ++i) {
        if (strncmp(slots[i].id, id, SHM_STREAM_ID_LEN - 1) != 0) continue;
        shm_stream_t *old = e->owners[i];
        if (old && old != handle) {
            orphan(old, true);
            e->owners[i] = nullptr;
            if (e->ref_count > 1) e->ref_count--;
        }
        break;
    }
    return 0;
}

int32_t shm_stream_unmalloc(shm_stream_t *handle)
{
    if (!handle) return -1;
    shm_map_entry_t *e = find_entry(handle->name);
    if (!e) return -1;
    if (e->ref_count > 0) e->ref_count--;
    ZQ_LOGW("map key:%s ref_count:%d", e->key, e->ref_count);
    if (e->ref_count == 0) {
        cmap_pkey_erase(&s_shmmap, e->key);
        free(e->block);
        delete e;
    }
    handle->entry = nullptr;
    handle->holds_ref = 0;
    return 0;
}

}  // extern "C"
