// The pointer queue and the map against the standard containers behind a mutex.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cmap.h"
#include "mqueue.h"

namespace {

// What a queue written in place would look like: a deque, a mutex, a condition.
class baseline_queue_t {
public:
    explicit baseline_queue_t(size_t capacity) : capacity_(capacity) {}
    // Never waits for room: a full queue returns false at once and the caller decides whether to
    // retry. Only the pointer is stored, so the item must outlive its stay in the queue.
    bool try_push(void *item) {
        std::lock_guard<std::mutex> lock(mtx_);
        if (items_.size() >= capacity_) {
            return false;
        }
        items_.push_back(item);
        cv_.notify_one();
        return true;
    }
    // The predicate is checked under the lock, so a spurious wakeup cannot lead to front() on an
    // empty deque. On timeout the result is false and *item is left as it was.
    bool pop(std::chrono::milliseconds timeout, void **item) {
        std::unique_lock<std::mutex> lock(mtx_);
        if (!cv_.wait_for(lock, timeout, [this] { return !items_.empty(); })) {
            return false;
        }
        *item = items_.front();
        items_.pop_front();
        return true;
    }

private:
    size_t capacity_;
    std::mutex mtx_;
    std::condition_variable cv_;
    std::deque<void *> items_;
};

// One thread puts an item and takes it straight back, so this times the calls themselves without
// contention or thread switches.
void BM_mqueue_roundtrip(benchmark::State &state) {
    mQueue_t queue{};
    mQueueCreate(&queue, 3);
    int value = 0;
    void *item = nullptr;
    for (auto _ : state) {
        mQueueEnqueueEx(&queue, &value);
        mQueueDequeueTimed(&queue, 100, &item);
        benchmark::DoNotOptimize(item);
    }
    mQueueDestroy(&queue);
}
BENCHMARK(BM_mqueue_roundtrip);

void BM_baseline_queue_roundtrip(benchmark::State &state) {
    baseline_queue_t queue(3);
    int value = 0;
    void *item = nullptr;
    for (auto _ : state) {
        queue.try_push(&value);
        queue.pop(std::chrono::milliseconds(100), &item);
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_baseline_queue_roundtrip);

// A producer feeding a consumer thread through a capacity-3 queue, as the
// inference runner feeds its post-processing thread.
void BM_mqueue_handoff(benchmark::State &state) {
    mQueue_t queue{};
    mQueueCreate(&queue, 3);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> received{0};
    std::thread consumer([&] {
        void *item = nullptr;
        // The flag is looked at between dequeues, so the 100 ms timeout bounds how long the
        // consumer takes to notice a stop.
        while (!stop.load()) {
            if (mQueueDequeueTimed(&queue, 100, &item) == 0) {
                received++;
            }
        }
    });
    int value = 0;
    int64_t sent = 0;
    for (auto _ : state) {
        // A refused item is offered again after a yield, so time spent waiting for the consumer to
        // make room is part of the result.
        while (mQueueEnqueueEx(&queue, &value) != 0) {
            std::this_thread::yield();
        }
        ++sent;
    }
    // Stopping earlier could leave items in the queue, because the consumer quits as soon as it
    // sees the flag.
    while (received.load() < sent) {
        std::this_thread::yield();
    }
    stop = true;
    // The consumer uses the queue by reference, so it has to end before the queue is destroyed.
    consumer.join();
    mQueueDestroy(&queue);
}
// Wall time is the measure because the work is split over two threads and the producer's CPU time
// would miss the consumer's share.
BENCHMARK(BM_mqueue_handoff)->UseRealTime();

void BM_baseline_queue_handoff(benchmark::State &state) {
    // Declared before the thread that captures it and still alive at the join, so the consumer
    // cannot outlive it.
    baseline_queue_t queue(3);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> received{0};
    std::thread consumer([&] {
        void *item = nullptr;
        while (!stop.load()) {
            if (queue.pop(std::chrono::milliseconds(100), &item)) {
                received++;
            }
        }
    });
    int value = 0;
    int64_t sent = 0;
    for (auto _ : state) {
        while (!queue.try_push(&value)) {
            std::this_thread::yield();
        }
        ++sent;
    }
    while (received.load() < sent) {
        std::this_thread::yield();
    }
    stop = true;
    consumer.join();
}
BENCHMARK(BM_baseline_queue_handoff)->UseRealTime();

// A count of 2 gives name_main_chn0_h264 and name_main_chn1_h264: long keys with a common prefix
// that differ in the middle.
std::vector<std::string> ring_names(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("name_main_chn" + std::to_string(i) + "_h264");
    }
    return names;
}

void BM_cmap_find(benchmark::State &state) {
    cmap_t map{};
    cmap_init(&map);
    auto names = ring_names(16);
    for (auto &name : names) {
        // The stored value is the address of the string in names, so that vector must not grow or
        // shrink while the map is in use.
        cmap_pkey_insert(&map, name.c_str(), &name);
    }
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps at 16, so lookup 17 asks for the first name again and each lookup is for
        // a key inserted above.
        benchmark::DoNotOptimize(cmap_pkey_find(&map, names[i++ % names.size()].c_str()));
    }
    cmap_destroy(&map);
}
BENCHMARK(BM_cmap_find);

// The usual hand-written form: a map of std::string keys, a mutex, and a key
// string built from the caller's text on every lookup.
void BM_baseline_map_find(benchmark::State &state) {
    std::mutex mtx;
    std::unordered_map<std::string, void *> map;
    auto names = ring_names(16);
    for (auto &name : names) {
        map.emplace(name, &name);
    }
    size_t i = 0;
    for (auto _ : state) {
        const char *key = names[i++ % names.size()].c_str();
        // Taken once per lookup and never contended; the temporary key string is built while it is
        // held.
        std::lock_guard<std::mutex> lock(mtx);
        auto it = map.find(std::string(key));
        benchmark::DoNotOptimize(it != map.end() ? it->second : nullptr);
    }
}
BENCHMARK(BM_baseline_map_find);

}  // namespace

BENCHMARK_MAIN();
