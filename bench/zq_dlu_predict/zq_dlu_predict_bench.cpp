// The engine's feeding path (resize into a preallocated slot, enqueue) against
// a straightforward feed that allocates the scaled picture and a scaler per frame.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "kr_dnn.h"
#include "zq_dlu_predict.h"

// Every heap allocation of the process is counted, whichever thread makes it.
static std::atomic<int64_t> g_allocations{0};

// These are glibc's own allocator entry points. The replacements below forward to them, because
// calling malloc from inside the replaced malloc would recurse without end.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
extern "C" void *__libc_memalign(size_t align, size_t size);

extern "C" void *malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
// The counter counts calls and not bytes, so a realloc that grows a block in place still adds one.
// Frees are not counted.
extern "C" void *realloc(void *p, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
extern "C" int posix_memalign(void **out, size_t align, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    *out = __libc_memalign(align, size);
    // posix_memalign reports failure through its return value, not through errno; 12 is ENOMEM on
    // Linux.
    return *out ? 0 : 12;
}
extern "C" void *aligned_alloc(size_t align, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, size);
}
extern "C" void *memalign(size_t align, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, size);
}

namespace {

constexpr int32_t kW = 1920, kH = 1080;

// A camera frame with one marker, in memory of the runtime (physical addresses).
struct Frame {
    krSysMem_t y = {}, uv = {};
    kr_image_addr_t addr = {};
    Frame() {
        krSysAllocCachedMem(&y, kW * kH);
        // NV12 keeps one interleaved chroma row for two luma rows, so this plane is half the size
        // of the other: 1920 * 1080 / 2 = 1036800 bytes.
        krSysAllocCachedMem(&uv, kW * kH / 2);
        // With 128 in both planes the picture is a uniform mid grey.
        memset(y.vir_addr, 128, y.size);
        memset(uv.vir_addr, 128, uv.size);
        // One stride serves both planes, since an interleaved chroma row is as many bytes wide as
        // a luma row.
        addr.width = addr.stride = kW;
        addr.height = kH;
        addr.phy_addr[0] = y.phy_addr;
        addr.phy_addr[1] = uv.phy_addr;
        addr.vir_addr[0] = static_cast<uint8_t *>(y.vir_addr);
        addr.vir_addr[1] = static_cast<uint8_t *>(uv.vir_addr);
    }
    ~Frame() {
        krSysFreeMem(&y);
        krSysFreeMem(&uv);
    }
};

void BM_EngineFeed(benchmark::State &state) {
    // The working directory is changed for the whole process before the engine starts, and it
    // stays changed afterwards.
    if (chdir(PELMORA_BINARY_DIR "/bench") != 0) return state.SkipWithError("no build folder");
    zq_dlu_handle_t *h = zq_dlu_sample_init(ZQ_DLU_ALG_YOLOV5);
    if (!h) return state.SkipWithError("no model files: build the model_zoom target");
    Frame frame;
    int64_t allocations = 0;
    for (auto _ : state) {
        // The two reads of the counter enclose the feed alone. The counter is process-wide, so an
        // allocation another thread makes in that window is added too.
        const int64_t before = g_allocations.load();
        benchmark::DoNotOptimize(zq_dlu_input_feed(h, &frame.addr));
        allocations += g_allocations.load() - before;
        // Stand in for the runner: take the slot so that the next feed resizes again.
        state.PauseTiming();
        // The dequeue runs after the second counter read and with the timer paused, so neither
        // result includes it.
        void *item = nullptr;
        mQueueDequeueTimed(&h->m_input_queue, 0, &item);
        state.ResumeTiming();
    }
    state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations());
    zq_dlu_predict_unint(h);
}

// What a first version would do: a fresh picture buffer and scaler for each frame.
void BM_BaselineFeed(benchmark::State &state) {
    Frame frame;
    const int32_t mw = 672, mh = 672;
    int64_t allocations = 0;
    for (auto _ : state) {
        const int64_t before = g_allocations.load();
        // The vector takes 672 * 672 * 3 / 2 = 677376 bytes and zero-fills them, which is part of
        // the cost measured here.
        std::vector<uint8_t> picture(size_t(mw) * mh * 3 / 2);
        SwsContext *ctx = sws_getContext(kW, kH, AV_PIX_FMT_NV12, mw, mh, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr);
        const uint8_t *const src[4] = {frame.addr.vir_addr[0], frame.addr.vir_addr[1], nullptr, nullptr};
        const int src_strides[4] = {kW, kW, 0, 0};
        // The chroma plane starts right behind the luma plane, at byte 672 * 672 = 451584.
        uint8_t *const dst[4] = {picture.data(), picture.data() + mw * mh, nullptr, nullptr};
        const int dst_strides[4] = {mw, mw, 0, 0};
        sws_scale(ctx, src, src_strides, 0, kH, dst, dst_strides);
        sws_freeContext(ctx);
        benchmark::DoNotOptimize(picture.data());
        // The count is read while the picture is still alive; its release at the end of the
        // iteration falls in the timed part only.
        allocations += g_allocations.load() - before;
    }
    state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations());
}

BENCHMARK(BM_BaselineFeed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFeed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
