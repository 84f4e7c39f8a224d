// Ring fan-out against a mutex-protected queue that copies each frame to each
// reader, and the reader's front/post against a copying pop, across frame sizes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_ctrl.h"
#include "shm_stream.h"

namespace {

// Compares a heap-backed frame ring with a mutex-guarded copying queue in two ways: one writer
// feeding several reader threads, and the cost of taking a single frame. In the fan-out runs the
// byte rate counts each written frame once, whatever the number of readers, so it must be read
// beside delivered_per_reader, the share of frames the readers took. The single-frame runs time
// themselves by hand.
constexpr uint32_t kInfos = 30;
constexpr uint32_t kFrame = 100 * 1024;
constexpr uint32_t kArea = 4 * 1024 * 1024;  // an encoder bit-stream buffer

void quiet_logs()
{
    static bool done = false;
    if (!done) log_ctrl_level_set(nullptr, LOG_LEVEL_ERROR);
    done = true;
}

shm_frame_info_t frame_info(uint64_t pts, uint32_t length)
{
    shm_frame_info_t f;
    // Zeroed first, so that fields not set below do not carry stack garbage into the ring.
    memset(&f, 0, sizeof(f));
    f.type = 96;
    f.length = length;
    f.pts = pts;
    return f;
}

// Readers that take each frame like the RTSP source does (front, touch the
// bytes, check, post), sleeping on the ring between frames.
struct ring_readers_t {
    std::vector<shm_stream_t *> handles;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0};

    ring_readers_t(const char *name, int count, uint32_t area)
    {
        for (int i = 0; i < count; ++i) {
            std::string id = "reader" + std::to_string(i);
            handles.push_back(shm_stream_create(id.c_str(), name, 10, kInfos, area, SHM_STREAM_ROLE_READER,
                                                SHM_STREAM_TYPE_HEAP));
        }
        for (shm_stream_t *h : handles) {
            // The thread uses stop and frames through this, so the object must outlive it; the
            // destructor joins before any member goes away.
            threads.emplace_back([this, h] {
                uint64_t sink = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    // The bounded wait lets the thread see stop even when the writer has gone
                    // quiet.
                    if (shm_stream_wait(h, 10) != 0) continue;
                    shm_frame_info_t f;
                    uint8_t *data = nullptr;
                    uint32_t len = 0;
                    if (shm_stream_front(h, &f, &data, &len) != 0) continue;
                    // The bytes are used in place, without a copy. The length check keeps len - 1
                    // from wrapping at zero.
                    if (len > 0) sink += data[0] + data[len - 1];
                    // Checked after the bytes were read and before the frame is given back, so the
                    // answer covers the bytes just used. It only feeds sink: frames counts the
                    // frame either way.
                    sink += static_cast<uint64_t>(shm_stream_intact(h));
                    shm_stream_post(h);
                    frames.fetch_add(1, std::memory_order_relaxed);
                }
                benchmark::DoNotOptimize(sink);
            });
        }
    }
    // The threads use the handles until they leave their loop, so they are joined before the
    // handles are destroyed.
    ~ring_readers_t()
    {
        stop.store(true);
        for (std::thread &t : threads) t.join();
        for (shm_stream_t *h : handles) shm_stream_destory(h);
    }
};

void BM_RingFanout(benchmark::State &state)
{
    quiet_logs();
    const int readers = static_cast<int>(state.range(0));
    shm_stream_t *w = shm_stream_create("writer", "bench_fanout", 10, kInfos, kArea, SHM_STREAM_ROLE_WRITER,
                                        SHM_STREAM_TYPE_HEAP);
    {
        // Sits in an inner block so that the readers are joined and their handles gone before the
        // writer's handle is destroyed.
        ring_readers_t rs("bench_fanout", readers, kArea);
        std::vector<uint8_t> frame(kFrame, 0x5a);
        uint64_t pts = 0;
        for (auto _ : state) {
            shm_frame_info_t f = frame_info(++pts, kFrame);
            benchmark::DoNotOptimize(shm_stream_put(w, &f, frame.data(), kFrame));
        }
        // Read while the readers still run, so a frame they have yet to take is not counted. With
        // 4 readers, 1000 puts and 3000 frames taken, this gives 3000 / 4 / 1000 = 0.75.
        state.counters["delivered_per_reader"] =
            static_cast<double>(rs.frames.load()) / readers / static_cast<double>(state.iterations());
    }
    shm_stream_destory(w);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}

// The baseline: each reader owns a bounded queue of preallocated frame
// buffers behind a mutex; the writer copies the frame into every queue.
struct copy_queue_t {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> slots;
    std::vector<uint32_t> lengths;
    // head is the oldest filled slot and count stays within 0 to kInfos; both are guarded by mtx.
    uint32_t head = 0, count = 0;

    // Allocating the buffers here leaves push with only a copy to do. Each holds kFrame bytes, so
    // the length given to push must not exceed that.
    copy_queue_t() : slots(kInfos, std::vector<uint8_t>(kFrame)), lengths(kInfos, 0) {}

    void push(const uint8_t *data, uint32_t length)
    {
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (count == kInfos) {  // full: drop the oldest, never wait
                head = (head + 1) % kInfos;
                --count;
            }
            // With head 28 and count 5 this is 33 % 30 = 3. After a drop from a full queue at head
            // 28, it is (29 + 29) % 30 = 28, the slot just given up.
            uint32_t tail = (head + count) % kInfos;
            memcpy(slots[tail].data(), data, length);
            lengths[tail] = length;
            ++count;
        }
        // One reader per queue makes notify_one enough; calling it after the lock is released
        // spares the woken reader from blocking on mtx at once.
        cv.notify_one();
    }

    bool pop(std::vector<uint8_t> &out, std::atomic<bool> &stop)
    {
        std::unique_lock<std::mutex> lock(mtx);
        // stop is set without holding mtx, so its wake-up can slip in between the predicate check
        // and the sleep; the 10 ms limit bounds that case.
        if (!cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return count > 0 || stop.load(); })) return false;
        // The wait also ends on stop with nothing queued. Going on would return a stale slot and
        // wrap count below zero.
        if (count == 0) return false;
        // The copy runs under the lock, so a push to this queue waits for it.
        out.assign(slots[head].begin(), slots[head].begin() + lengths[head]);
        head = (head + 1) % kInfos;
        --count;
        return true;
    }
};

void BM_CopyQueueFanout(benchmark::State &state)
{
    const int readers = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<copy_queue_t>> queues;
    // Held by pointer because a mutex and a condition variable cannot be moved, which a growing
    // vector would require.
    for (int i = 0; i < readers; ++i) queues.push_back(std::make_unique<copy_queue_t>());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        // i is captured by value because the loop changes it while threads start; the references
        // stay valid because the threads are joined below.
        threads.emplace_back([&, i] {
            std::vector<uint8_t> out;
            out.reserve(kFrame);
            uint64_t sink = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!queues[static_cast<size_t>(i)]->pop(out, stop)) continue;
                sink += out[0] + out[out.size() - 1];
                frames.fetch_add(1, std::memory_order_relaxed);
            }
            benchmark::DoNotOptimize(sink);
        });
    }
    std::vector<uint8_t> frame(kFrame, 0x5a);
    for (auto _ : state) {
        for (auto &q : queues) q->push(frame.data(), kFrame);
    }
    stop.store(true);
    for (auto &q : queues) q->cv.notify_all();
    for (std::thread &t : threads) t.join();
    state.counters["delivered_per_reader"] =
        static_cast<double>(frames.load()) / readers / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrame);
}

// front + post of one frame, timed alone, by frame size.
void BM_RingFrontPost(benchmark::State &state)
{
    quiet_logs();
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    // Room for one frame more than there are infos: 1024-byte frames give 1024 * 31 = 31744 bytes.
    const uint32_t area = size * (kInfos + 1);
    shm_stream_t *w = shm_stream_create("writer", "bench_front", 10, kInfos, area, SHM_STREAM_ROLE_WRITER,
                                        SHM_STREAM_TYPE_HEAP);
    shm_stream_t *r = shm_stream_create("reader", "bench_front", 10, kInfos, area, SHM_STREAM_ROLE_READER,
                                        SHM_STREAM_TYPE_HEAP);
    std::vector<uint8_t> frame(size, 0x33);
    uint64_t pts = 0;
    for (auto _ : state) {
        shm_frame_info_t f = frame_info(++pts, size);
        // Put, front and post alternate on this one thread, so the reader never competes with a
        // running put.
        shm_stream_put(w, &f, frame.data(), size);
        auto start = std::chrono::steady_clock::now();
        uint8_t *data = nullptr;
        uint32_t len = 0;
        shm_stream_front(r, &f, &data, &len);
        benchmark::DoNotOptimize(data);
        shm_stream_post(r);
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    shm_stream_destory(r);
    shm_stream_destory(w);
}

// The baseline reader: a pop that copies the frame out.
void BM_CopyQueuePop(benchmark::State &state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    std::mutex mtx;
    std::vector<uint8_t> slot(size, 0x33), out;
    // Reserved here so that the timed assign copies without allocating.
    out.reserve(size);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            // No other thread takes this mutex, so the figure includes an uncontended lock only.
            std::lock_guard<std::mutex> lock(mtx);
            out.assign(slot.begin(), slot.end());
        }
        benchmark::DoNotOptimize(out.data());
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

}  // namespace

BENCHMARK(BM_RingFanout)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_CopyQueueFanout)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
// Fixed iterations: the untimed put of each round would otherwise dominate.
BENCHMARK(BM_RingFrontPost)->Arg(1024)->Arg(100 * 1024)->Arg(1024 * 1024)->UseManualTime()->Iterations(3000);
BENCHMARK(BM_CopyQueuePop)->Arg(1024)->Arg(100 * 1024)->Arg(1024 * 1024)->UseManualTime()->Iterations(3000);

BENCHMARK_MAIN();
