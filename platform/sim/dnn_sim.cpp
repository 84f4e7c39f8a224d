// The DLU runtime done in software: model files of our own text format, cached
// memory from the heap with simulated physical addresses, a resize by
// libswscale and an "inference" that encodes the marker objects it finds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include "dnn_sim.h"
#include "dnn_sim_internal.h"
#include "kr_dnn.h"
#include "zq_sim.h"

namespace dnn_sim {
namespace {

// Lets callers run the whole model cycle on the host: load files into a packed handle, look up a
// model in it, read its tensor properties, allocate blocks, resize, infer, then wait for and
// release the task. One State behind a mutex keeps the live handles, blocks and task slots, along
// with the call counts and armed failures that the dnn_sim calls read or set. Each krDNN and krSys
// call passes through enter first, so it is counted even when its arguments are bad. Resize and
// infer finish their work before they return, and their task is only a token to give back.
enum CallId {
    kInitializeFromFiles,
    kGetModelNameList,
    kGetModelHandle,
    kGetInputCount,
    kGetOutputCount,
    kGetInputTensorProperties,
    kGetOutputTensorProperties,
    kAllocCachedMem,
    kFreeMem,
    kFlushMem,
    kResize,
    kInfer,
    kWaitTaskDone,
    kReleaseTask,
    kRelease,
    kCallCount,
};

// Indexed by CallId, so the order must follow the enum. The test calls find their id by comparing
// with these strings.
const char *const kCallNames[kCallCount] = {
    "krDNNInitializeFromFiles", "krDNNGetModelNameList", "krDNNGetModelHandle",
    "krDNNGetInputCount", "krDNNGetOutputCount", "krDNNGetInputTensorProperties",
    "krDNNGetOutputTensorProperties", "krSysAllocCachedMem", "krSysFreeMem",
    "krSysFlushMem", "krDNNResize", "krDNNInfer",
    "krDNNWaitTaskDone", "krDNNReleaseTask", "krDNNRelease",
};

// Tasks that may be unreleased at once; with 64 out, the next resize or infer does its work but
// returns KR_DNN_ERR_TASK.
constexpr int32_t kTaskSlots = 64;
// Far above the media SDK simulator's blocks, so that the two never overlap.
constexpr uint64_t kPhysBase = 0x8000000000ull;
constexpr uint64_t kPage = 4096;

// size is what the caller asked for, not the rounded heap size, so resolve refuses a range that
// runs into the padding.
struct Block {
    uint8_t *data;
    uint32_t size;
};

// The address of a slot is the task handle the caller holds, so the slots must stay in a fixed
// array.
struct Task {
    bool in_use;
};

// Armed with remaining 3, two calls pass, the third returns code, and the fault is then disarmed.
struct Fault {
    int32_t remaining;  // 0: disarmed
    int32_t code;
};

// The lock guards all but infer_delay_ms, which is atomic because krDNNInfer reads it without the
// lock.
struct State {
    std::mutex lock;
    int32_t counts[kCallCount] = {};
    Fault faults[kCallCount] = {};
    std::map<uint64_t, Block> blocks;  // by physical address
    uint64_t next_phys = kPhysBase;
    int64_t live_bytes = 0;
    std::set<Packed *> packed;
    std::set<Model *> models;
    Task tasks[kTaskSlots] = {};
    int32_t live_tasks = 0;
    std::atomic<int32_t> infer_delay_ms{0};
};

State &state() {
    static State s;
    return s;
}

// Every call counts itself and takes an armed failure.
int32_t enter(CallId id) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.counts[id];
    Fault &f = s.faults[id];
    if (f.remaining > 0 && --f.remaining == 0) return f.code;
    return 0;
}

int32_t call_id(const char *name) {
    if (!name) return -1;
    for (int32_t i = 0; i < kCallCount; ++i)
        if (strcmp(kCallNames[i], name) == 0) return i;
    return -1;
}

// The CPU view of `need` bytes at a block, found by its physical address as the
// DLU would: our own memory, then the media SDK simulator's frames; the
// virtual address only when neither knows the physical one.
uint8_t *resolve(const krSysMem_t &mem, uint64_t need) {
    // The upper limit keeps the cast to 32 bits below from cutting the length short.
    if (mem.size < need || need > UINT32_MAX) return nullptr;
    if (mem.phy_addr) {
        {
            State &s = state();
            std::lock_guard<std::mutex> g(s.lock);
            // upper_bound gives the first block that starts after the address, so only the one
            // before it can hold the address. In a block of 100 bytes, an address 16 bytes in
            // resolves for 84 bytes but not for 85.
            auto it = s.blocks.upper_bound(mem.phy_addr);
            if (it != s.blocks.begin()) {
                --it;
                const uint64_t offset = mem.phy_addr - it->first;
                if (offset + need <= it->second.size) return it->second.data + offset;
            }
        }
        if (void *p = zq_sim_phys_to_virt(mem.phy_addr, uint32_t(need))) return static_cast<uint8_t *>(p);
    }
    return static_cast<uint8_t *>(mem.vir_addr);
}

// The handle is only compared until it is found, so a stale one gives null. The lock is dropped on
// return, so the model must not be released while the caller still uses it.
Model *find_model(krDNNHandle_t h) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.models.find(static_cast<Model *>(h));
    return it == s.models.end() ? nullptr : *it;
}

// Callers cast the handle first and ask here before they follow the pointer.
bool packed_alive(Packed *p) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.packed.count(p) != 0;
}

int32_t new_task(krDNNTask_t *task) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto &t : s.tasks) {
        if (!t.in_use) {
            t.in_use = true;
            ++s.live_tasks;
            *task = &t;
            return 0;
        }
    }
    return KR_DNN_ERR_TASK;
}

// Takes no lock itself, so the caller must hold the state lock. Comparing addresses lets a foreign
// pointer be refused without reading through it.
Task *find_task(krDNNTask_t task) {
    State &s = state();
    for (auto &t : s.tasks)
        if (&t == task) return &t;
    return nullptr;
}

// shift points into the descriptor's own vector, so the properties are good only while that
// descriptor lives and its shifts stay unchanged. The aligned shape must have as many dimensions
// as the valid one.
krDNNTensorProperties_t props_of(const TensorDesc &t) {
    krDNNTensorProperties_t p = {};
    p.valid_shape.dim_count = int32_t(t.valid.size());
    p.aligned_shape.dim_count = int32_t(t.aligned.size());
    for (size_t i = 0; i < t.valid.size(); ++i) {
        p.valid_shape.dims[i] = t.valid[i];
        p.aligned_shape.dims[i] = t.aligned[i];
    }
    p.layout = t.layout;
    p.type = t.type;
    p.shift = t.shifts.empty() ? nullptr : const_cast<uint8_t *>(t.shifts.data());
    p.shift_count = int32_t(t.shifts.size());
    p.aligned_byte_size = int32_t(aligned_bytes(t));
    return p;
}

int32_t load_model(const char *path, std::unique_ptr<Model> *out) {
    FILE *f = fopen(path, "rb");
    if (!f) return KR_DNN_ERR_FILE;
    // One byte above the limit, so that an oversized file shows up as n > kMaxFileBytes without
    // asking for its size.
    std::string text(kMaxFileBytes + 1, '\0');
    const size_t n = fread(text.data(), 1, text.size(), f);
    fclose(f);
    if (n == 0 || n > kMaxFileBytes) return KR_DNN_ERR_FORMAT;
    text.resize(n);
    auto m = std::make_unique<Model>();
    std::string err = parse_model(text, &m->desc);
    if (err.empty()) err = check_encoder(m->desc);
    if (!err.empty()) {
        fprintf(stderr, "dnn_sim: %s: %s\n", path, err.c_str());
        return KR_DNN_ERR_FORMAT;
    }
    // Built from the descriptor in its final place on the heap: moving the unique_ptr later leaves
    // the shift pointers valid.
    for (const auto &t : m->desc.inputs) m->input_props.push_back(props_of(t));
    for (const auto &t : m->desc.outputs) m->output_props.push_back(props_of(t));
    // One cell for each chroma sample, a 2x2 block of pixels: a 640x480 input needs 320 x 240 =
    // 76800 entries in both work buffers.
    const int64_t chroma = int64_t(m->desc.inputs[0].valid[2] / 2) * (m->desc.inputs[0].valid[3] / 2);
    m->labels.assign(size_t(chroma), 0);
    m->stack.assign(size_t(chroma), 0);
    *out = std::move(m);
    return 0;
}

// (1, 3, height, width) NV12 with both planes present.
bool nv12_shape(const krDNNTensor *t, int32_t *w, int32_t *h) {
    // Sides must be even because the chroma plane has half the width and half the height.
    const krDNNShape_t &s = t->props.valid_shape;
    if (t->props.type != KR_DNN_TYPE_NV12 || s.dim_count != 4 || s.dims[2] < 2 || s.dims[3] < 2 ||
        s.dims[2] % 2 || s.dims[3] % 2 || s.dims[2] > 8192 || s.dims[3] > 8192)
        return false;
    *h = s.dims[2];
    *w = s.dims[3];
    return true;
}

// One scaler per feeding thread, reused from frame to frame.
struct Scaler {
    SwsContext *ctx = nullptr;
    // Runs when the thread ends; sws_freeContext accepts null, so a scaler that never got a
    // context is fine.
    ~Scaler() { sws_freeContext(ctx); }
};

}  // namespace
}  // namespace dnn_sim

using namespace dnn_sim;

extern "C" {

int32_t krDNNInitializeFromFiles(krDNNPackedHandle_t *packed, const char **files, int32_t file_count) {
    if (int32_t rc = enter(kInitializeFromFiles)) return rc;
    if (!packed || !files || file_count < 1 || file_count > 16) return KR_DNN_ERR_PARAM;
    // Owned locally until every file has loaded, so a failure on a later file frees the earlier
    // models and registers nothing.
    auto p = std::make_unique<Packed>();
    for (int32_t i = 0; i < file_count; ++i) {
        if (!files[i]) return KR_DNN_ERR_PARAM;
        std::unique_ptr<Model> m;
        if (int32_t rc = load_model(files[i], &m)) return rc;
        p->models.push_back(std::move(m));
    }
    // The names point into the models' own strings, which stay put because each model is a
    // separate heap object.
    for (auto &m : p->models) p->names.push_back(m->desc.name.c_str());
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto &m : p->models) s.models.insert(m.get());
    s.packed.insert(p.get());
    *packed = p.release();
    return 0;
}

// The array and its strings belong to the packed handle and end with krDNNRelease; the caller must
// not free them.
int32_t krDNNGetModelNameList(const char ***names, int32_t *count, krDNNPackedHandle_t packed) {
    if (int32_t rc = enter(kGetModelNameList)) return rc;
    Packed *p = static_cast<Packed *>(packed);
    if (!names || !count || !packed_alive(p)) return KR_DNN_ERR_PARAM;
    *names = p->names.data();
    *count = int32_t(p->names.size());
    return 0;
}

int32_t krDNNGetModelHandle(krDNNHandle_t *model, krDNNPackedHandle_t packed, const char *name) {
    if (int32_t rc = enter(kGetModelHandle)) return rc;
    Packed *p = static_cast<Packed *>(packed);
    if (!model || !name || !packed_alive(p)) return KR_DNN_ERR_PARAM;
    // If two files carry the same model name, the first in file order is returned.
    for (auto &m : p->models) {
        if (m->desc.name == name) {
            *model = m.get();
            return 0;
        }
    }
    return KR_DNN_ERR_NOT_FOUND;
}

int32_t krDNNGetInputCount(int32_t *count, krDNNHandle_t model) {
    if (int32_t rc = enter(kGetInputCount)) return rc;
    Model *m = find_model(model);
    if (!count || !m) return KR_DNN_ERR_PARAM;
    *count = int32_t(m->input_props.size());
    return 0;
}

int32_t krDNNGetOutputCount(int32_t *count, krDNNHandle_t model) {
    if (int32_t rc = enter(kGetOutputCount)) return rc;
    Model *m = find_model(model);
    if (!count || !m) return KR_DNN_ERR_PARAM;
    *count = int32_t(m->output_props.size());
    return 0;
}

// The copy still shares the shift table with the model, so it must not be used after the release.
int32_t krDNNGetInputTensorProperties(krDNNTensorProperties_t *props, krDNNHandle_t model, int32_t index) {
    if (int32_t rc = enter(kGetInputTensorProperties)) return rc;
    Model *m = find_model(model);
    if (!props || !m || index < 0 || index >= int32_t(m->input_props.size())) return KR_DNN_ERR_PARAM;
    *props = m->input_props[size_t(index)];
    return 0;
}

int32_t krDNNGetOutputTensorProperties(krDNNTensorProperties_t *props, krDNNHandle_t model, int32_t index) {
    if (int32_t rc = enter(kGetOutputTensorProperties)) return rc;
    Model *m = find_model(model);
    if (!props || !m || index < 0 || index >= int32_t(m->output_props.size())) return KR_DNN_ERR_PARAM;
    *props = m->output_props[size_t(index)];
    return 0;
}

int32_t krSysAllocCachedMem(krSysMem_t *mem, uint32_t size) {
    if (int32_t rc = enter(kAllocCachedMem)) return rc;
    if (!mem || size == 0 || size > uint32_t(kMaxTensorBytes) * 2) return KR_DNN_ERR_PARAM;
    // aligned_alloc wants a multiple of the alignment: 100 bytes become 128.
    const size_t rounded = (size_t(size) + 63) / 64 * 64;
    uint8_t *data = static_cast<uint8_t *>(aligned_alloc(64, rounded));
    if (!data) return KR_DNN_ERR_NOMEM;
    memset(data, 0, rounded);
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Addresses only move up, so one freed earlier is not handed out again. A block of 5000 bytes
    // takes 8192 plus the 4096 guard, which puts the next one 12288 further.
    const uint64_t phys = s.next_phys;
    // A guard page between blocks, so that an address past a block's end never
    // resolves into the next one.
    s.next_phys += (uint64_t(size) + kPage - 1) / kPage * kPage + kPage;
    s.blocks[phys] = {data, size};
    s.live_bytes += size;
    mem->phy_addr = phys;
    mem->vir_addr = data;
    mem->size = size;
    return 0;
}

int32_t krSysFreeMem(krSysMem_t *mem) {
    if (int32_t rc = enter(kFreeMem)) return rc;
    if (!mem) return KR_DNN_ERR_PARAM;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.blocks.find(mem->phy_addr);
    // Both addresses must be those of the allocation, so a pointer into the middle of a block is
    // refused. Clearing the struct afterwards makes a second free with it fail too.
    if (it == s.blocks.end() || it->second.data != mem->vir_addr) return KR_DNN_ERR_PARAM;
    free(it->second.data);
    s.live_bytes -= it->second.size;
    s.blocks.erase(it);
    *mem = {};
    return 0;
}

// Only the start address of a block is accepted, not one inside it.
int32_t krSysFlushMem(krSysMem_t *mem, int32_t mode) {
    if (int32_t rc = enter(kFlushMem)) return rc;
    if (!mem || (mode != KR_SYS_MEM_INVALIDATE && mode != KR_SYS_MEM_CLEAN)) return KR_DNN_ERR_PARAM;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // The heap is coherent; the call only has to name a block of ours.
    return s.blocks.count(mem->phy_addr) ? 0 : KR_DNN_ERR_PARAM;
}

int32_t krDNNResize(krDNNTask_t *task, krDNNTensor *dst, const krDNNTensor *src, const krDNNRoi_t *roi,
                    krDNNResizeCtrl_t *ctrl) {
    if (int32_t rc = enter(kResize)) return rc;
    (void)ctrl;
    int32_t sw = 0, sh = 0, dw = 0, dh = 0;
    // roi must be null: only whole pictures are scaled.
    if (!task || !dst || !src || roi || !nv12_shape(src, &sw, &sh) || !nv12_shape(dst, &dw, &dh))
        return KR_DNN_ERR_PARAM;
    // Rows are packed with stride equal to width, so 1920x1080 needs 2073600 bytes of luma and
    // 1036800 of chroma.
    const uint8_t *sy = resolve(src->mem[0], uint64_t(sw) * sh);
    const uint8_t *suv = resolve(src->mem[1], uint64_t(sw) * sh / 2);
    uint8_t *dy = resolve(dst->mem[0], uint64_t(dw) * dh);
    uint8_t *duv = resolve(dst->mem[1], uint64_t(dw) * dh / 2);
    if (!sy || !suv || !dy || !duv) return KR_DNN_ERR_PARAM;
    thread_local Scaler scaler;
    // Returns the same context while sizes match; otherwise it frees the old one and builds
    // another, so the old pointer must be overwritten.
    scaler.ctx = sws_getCachedContext(scaler.ctx, sw, sh, AV_PIX_FMT_NV12, dw, dh, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                      nullptr, nullptr, nullptr);
    if (!scaler.ctx) return KR_DNN_ERR_NOMEM;
    const uint8_t *const src_planes[4] = {sy, suv, nullptr, nullptr};
    const int src_strides[4] = {sw, sw, 0, 0};
    uint8_t *const dst_planes[4] = {dy, duv, nullptr, nullptr};
    const int dst_strides[4] = {dw, dw, 0, 0};
    // sws_scale returns the number of rows written; anything but the full height counts as a
    // failure.
    if (sws_scale(scaler.ctx, src_planes, src_strides, 0, sh, dst_planes, dst_strides) != dh)
        return KR_DNN_ERR_TASK;
    return new_task(task);
}

int32_t krDNNInfer(krDNNTask_t *task, krDNNTensor **outputs, const krDNNTensor *input, krDNNHandle_t model,
                   krDNNInferCtrl_t *ctrl) {
    if (int32_t rc = enter(kInfer)) return rc;
    (void)ctrl;
    Model *m = find_model(model);
    int32_t w = 0, h = 0;
    // The picture must have exactly the size of the model's first input; nothing is scaled here.
    if (!task || !outputs || !*outputs || !input || !m || !nv12_shape(input, &w, &h) ||
        h != m->desc.inputs[0].valid[2] || w != m->desc.inputs[0].valid[3])
        return KR_DNN_ERR_PARAM;
    const uint8_t *y = resolve(input->mem[0], uint64_t(w) * h);
    const uint8_t *uv = resolve(input->mem[1], uint64_t(w) * h / 2);
    if (!y || !uv) return KR_DNN_ERR_PARAM;
    uint8_t *data[kMaxTensors];
    // Every output is resolved before any is written, so one bad buffer leaves them all untouched.
    // The caller's array must hold as many tensors as the model has outputs.
    for (size_t i = 0; i < m->desc.outputs.size(); ++i) {
        // The length comes from the model's descriptor, not from the properties the caller filled
        // in.
        data[i] = resolve((*outputs)[i].mem[0], uint64_t(aligned_bytes(m->desc.outputs[i])));
        if (!data[i]) return KR_DNN_ERR_PARAM;
    }
    find_markers(*m, y, uv, w, h);
    encode_outputs(*m, data);
    // Slept without the state lock, so calls on other threads go on meanwhile.
    if (int32_t delay = state().infer_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return new_task(task);
}

int32_t krDNNWaitTaskDone(krDNNTask_t task, int32_t timeout_ms) {
    if (int32_t rc = enter(kWaitTaskDone)) return rc;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    Task *t = find_task(task);
    // Work is done when the task is issued, so there is never anything to wait for.
    return t && t->in_use && timeout_ms >= 0 ? 0 : KR_DNN_ERR_PARAM;
}

int32_t krDNNReleaseTask(krDNNTask_t task) {
    if (int32_t rc = enter(kReleaseTask)) return rc;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    Task *t = find_task(task);
    // A free slot is refused, so releasing twice in a row does not lower live_tasks twice.
    if (!t || !t->in_use) return KR_DNN_ERR_PARAM;
    t->in_use = false;
    --s.live_tasks;
    return 0;
}

int32_t krDNNRelease(krDNNPackedHandle_t packed) {
    if (int32_t rc = enter(kRelease)) return rc;
    Packed *p = static_cast<Packed *>(packed);
    {
        State &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        // The erase is both check and claim: of two threads releasing the same handle, only one
        // goes on to delete it. Its models leave the set under the same lock, so their handles
        // stop resolving before the memory goes.
        if (!s.packed.erase(p)) return KR_DNN_ERR_PARAM;
        for (auto &m : p->models) s.models.erase(m.get());
    }
    delete p;
    return 0;
}

// Blocks, models and tasks stay as they are, so the live counts still show what was not given
// back.
void dnn_sim_reset(void) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    std::fill(std::begin(s.counts), std::end(s.counts), 0);
    std::fill(std::begin(s.faults), std::end(s.faults), Fault{});
    s.infer_delay_ms = 0;
}

// Gives -1 for an unknown name. Calls that were refused or made to fail are included.
int32_t dnn_sim_call_count(const char *call) {
    const int32_t id = call_id(call);
    if (id < 0) return -1;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.counts[id];
}

// nth 1 hits the next call and 0 disarms. Code 0 is refused when arming, as the caller would take
// it for success; arming again replaces the earlier fault.
int32_t dnn_sim_fail_call(const char *call, int32_t nth, int32_t code) {
    const int32_t id = call_id(call);
    if (id < 0 || nth < 0 || (nth > 0 && code == 0)) return -1;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.faults[id] = {nth, code};
    return 0;
}

int32_t dnn_sim_live_blocks(void) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return int32_t(s.blocks.size());
}

// Sums the sizes asked for, without rounding or guard pages.
int64_t dnn_sim_live_bytes(void) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.live_bytes;
}

int32_t dnn_sim_live_packed(void) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return int32_t(s.packed.size());
}

int32_t dnn_sim_live_tasks(void) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.live_tasks;
}

// A negative delay counts as none.
void dnn_sim_set_infer_delay_ms(int32_t ms) { state().infer_delay_ms = std::max(0, ms); }

}  // extern "C"
