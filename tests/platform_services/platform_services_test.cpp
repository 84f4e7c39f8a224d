// Threads, queues, the map and the shell and file helpers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../common/test_tmpdir.h"
#include "cmap.h"
#include "mqueue.h"
#include "mthread.h"
#include "sys_utils.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls a condition for at most `limit`; a bound on progress, not a speed check.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = 5000ms) {
    // The steady clock keeps the deadline valid when the wall clock is set during the wait. The
    // condition is tried before the clock is read, so one that already holds returns true without
    // sleeping, whatever the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---------------------------------------------------------------- threads

struct body_state_t {
    // The counters are atomic because the body writes them while the test thread polls them. The
    // plain members need an order instead: name and finish are set before mThreadStart, and
    // os_name is read after entered was seen or the stop returned.
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
    std::atomic<int> loops{0};
    // Linux keeps 15 characters and a terminator for a thread name, so 16 bytes hold the longest
    // name that pthread_getname_np can return.
    char os_name[16] = {};
    const char *name = "worker";
    // False makes polling_body leave without calling mThreadFinish, as an early error return
    // would.
    bool finish = true;
};

// Runs until the run flag of its descriptor leaves 1, and reports its progress through the
// body_state_t that the test hung on user before the start.
void *polling_body(void *arg) {
    mThread_t *thread = static_cast<mThread_t *>(arg);
    body_state_t *state = static_cast<body_state_t *>(thread->user);
    mThreadSetName(thread, state->name);
    pthread_getname_np(pthread_self(), state->os_name, sizeof(state->os_name));
    // Set after the system name has been fetched, so a test that sees entered at 1 can rely on
    // os_name being filled.
    state->entered = 1;
    while (thread->run == 1) {
        state->loops++;
        std::this_thread::sleep_for(2ms);
    }
    // Slow clean-up after the flag drops: a stop that returned early would see it unfinished.
    std::this_thread::sleep_for(50ms);
    if (state->finish) {
        mThreadFinish(thread);
    }
    // The last write of the body, after the 50 ms clean-up. A test that finds it at 1 right after
    // mThreadStop knows that the stop waited for the whole body and did not just drop the flag.
    state->returned = 1;
    return nullptr;
}

// Ends without looking at the run flag. It reports returned before mThreadFinish, so the test's
// stop can arrive while this thread is still finishing, as well as after it has gone.
void *short_body(void *arg) {
    mThread_t *thread = static_cast<mThread_t *>(arg);
    static_cast<body_state_t *>(thread->user)->returned = 1;
    mThreadFinish(thread);
    return nullptr;
}

void *self_stopping_body(void *arg) {
    mThread_t *thread = static_cast<mThread_t *>(arg);
    body_state_t *state = static_cast<body_state_t *>(thread->user);
    mThreadStop(thread);  // must not wait for itself
    // Tells the two outcomes apart for the test: 1 when the self-stop lowered the flag, 2 when the
    // flag was still up afterwards. Zero would mean that the call did not come back.
    state->entered = thread->run == 1 ? 2 : 1;
    state->returned = 1;
    return nullptr;
}

// The basic life of a descriptor: zero it, set user, start, stop. The body reads user as its first
// act, so the pointer has to be in place before mThreadStart.
TEST(MThread, StopReturnsOnlyAfterTheBodyReturned) {
    body_state_t state;
    mThread_t thread{};
    thread.user = &state;
    ASSERT_EQ(mThreadStart(polling_body, &thread, 0), 0);
    // The flag is expected up as soon as the start returns, without waiting for the body to be
    // scheduled. A flag raised later could overwrite the drop made by an early stop.
    EXPECT_EQ(thread.run, 1);
    ASSERT_TRUE(wait_until([&] { return state.entered == 1; }));
    EXPECT_EQ(mThreadStop(&thread), 0);
    EXPECT_EQ(state.returned, 1);
    EXPECT_NE(thread.run, 1);
    // A second stop finds nothing to join.
    EXPECT_EQ(mThreadStop(&thread), 0);
}

// A zero-filled descriptor counts as already stopped and gives 0, however often it is asked. Only
// the null pointer is an error, so clean-up code may stop descriptors whose start was not reached.
TEST(MThread, StopOnANeverStartedDescriptor) {
    mThread_t thread{};
    EXPECT_EQ(mThreadStop(&thread), 0);
    EXPECT_EQ(mThreadStop(&thread), 0);
    EXPECT_EQ(mThreadStop(nullptr), -1);
}

TEST(MThread, NamesAreKeptAndTheSystemNameIsCut) {
    struct NameCase {
        const char *given;
        const char *kept;
        const char *os;
    };
    // Two limits apply to one name. The 26 characters of "thread_yolov5_post_process" fit the
    // descriptor whole, while the system keeps the first 15, "thread_yolov5_p". The last row
    // exceeds both limits and is cut to 35 and 15.
    const NameCase cases[] = {
        {"short", "short", "short"},
        {"thread_yolov5_post_process", "thread_yolov5_post_process", "thread_yolov5_p"},
        // Longer than 35: the descriptor keeps the first 35 characters.
        {"zq_rgn_set_timestamp_thread_with_a_long_tail", "zq_rgn_set_timestamp_thread_with_a_", "zq_rgn_set_time"},
    };
    for (const auto &c : cases) {
        body_state_t state;
        state.name = c.given;
        mThread_t thread{};
        thread.user = &state;
        ASSERT_EQ(mThreadStart(polling_body, &thread, 0), 0);
        ASSERT_TRUE(wait_until([&] { return state.entered == 1; }));
        mThreadStop(&thread);
        // Read after the stop, so the name has to outlive the thread in its descriptor.
        EXPECT_STREQ(thread.name, c.kept);
        EXPECT_STREQ(state.os_name, c.os);
    }
}

TEST(MThread, StartTwiceIsRefusedAndTheFirstThreadStillStops) {
    body_state_t state;
    mThread_t thread{};
    thread.user = &state;
    ASSERT_EQ(mThreadStart(polling_body, &thread, 0), 0);
    // The refused start must leave the descriptor as it was. If it replaced the thread handle, the
    // stop below would wait for the wrong thread and returned could still be 0.
    EXPECT_NE(mThreadStart(polling_body, &thread, 0), 0);
    // No wait for entered comes first, so the stop may arrive before the body has reached its
    // loop. The body then skips the loop, still cleans up, and has to be finished when the stop
    // returns.
    EXPECT_EQ(mThreadStop(&thread), 0);
    EXPECT_EQ(state.returned, 1);
    // Tried on a descriptor whose thread is already stopped, so the refusal comes from the null
    // body and not from a running thread.
    EXPECT_NE(mThreadStart(nullptr, &thread, 0), 0);
    EXPECT_NE(mThreadStart(polling_body, nullptr, 0), 0);
}

TEST(MThread, BodyThatEndedByItselfAndRestart) {
    body_state_t state;
    mThread_t thread{};
    thread.user = &state;
    for (int round = 0; round < 3; ++round) {
        // Without the reset, the wait of the second round would be satisfied by the first round's
        // value and the stop would no longer follow a body known to have ended.
        state.returned = 0;
        ASSERT_EQ(mThreadStart(short_body, &thread, 0), 0);
        ASSERT_TRUE(wait_until([&] { return state.returned == 1; }));
        EXPECT_EQ(mThreadStop(&thread), 0);
    }
    // An error exit that skips mThreadFinish is stopped the same way.
    body_state_t quiet;
    // Set before the start, because the body reads this plain bool from its own thread.
    quiet.finish = false;
    thread.user = &quiet;
    ASSERT_EQ(mThreadStart(polling_body, &thread, 0), 0);
    EXPECT_EQ(mThreadStop(&thread), 0);
    EXPECT_EQ(quiet.returned, 1);
}

// A thread that joined itself would deadlock or get an error, so the self-stop can only lower the
// flag and let go of the thread. A later stop from outside then has nothing to wait for and still
// returns 0.
TEST(MThread, StopFromTheBodyItself) {
    body_state_t state;
    mThread_t thread{};
    thread.user = &state;
    ASSERT_EQ(mThreadStart(self_stopping_body, &thread, 0), 0);
    ASSERT_TRUE(wait_until([&] { return state.returned == 1; }));
    EXPECT_EQ(state.entered, 1);  // the flag was down after the self-stop
    EXPECT_EQ(mThreadStop(&thread), 0);
    // The detached thread may still be leaving; give it the moment before the state goes.
    std::this_thread::sleep_for(20ms);
}

TEST(MThread, ManyThreadsStoppedInReverseOrder) {
    constexpr int kThreads = 16;
    // Both vectors get their full size at once. The threads hold addresses of elements, so a later
    // growth that moved them would leave the bodies with dangling pointers.
    std::vector<body_state_t> states(kThreads);
    std::vector<mThread_t> threads(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads[i].user = &states[i];
        ASSERT_EQ(mThreadStart(polling_body, &threads[i], 0), 0);
    }
    for (int i = kThreads - 1; i >= 0; --i) {
        // One flag drops at a time, and each body then needs its 50 ms clean-up, so the 16 stops
        // take at least 800 ms together. The higher-numbered threads end while the lower ones are
        // still looping.
        EXPECT_EQ(mThreadStop(&threads[i]), 0);
        EXPECT_EQ(states[i].returned, 1) << i;
    }
}

// ---------------------------------------------------------------- queues

class MQueueTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The flag keeps the clean-up off a record that was not created, which is how the member
        // starts out.
        if (queue_.created == 1) {
            mQueueDestroy(&queue_);
        }
    }
    // Zero-filled on construction; BadUse relies on this for its calls on a queue that was not
    // created.
    mQueue_t queue_{};
};

// With 3 slots the rounds put in 3, 1, 3, 1 and 3 items and take out 1, 3, 1, 3 and 1. That is 11
// in and 9 out, and the drain at the end fetches the last 2.
TEST_F(MQueueTest, FifoUntilFullAndAfterWrapping) {
    ASSERT_EQ(mQueueCreate(&queue_, 3), 0);
    // The items are addresses in this array and the contents do not matter. At most 3 are queued
    // at a time, so 8 distinct addresses are enough to tell neighbours apart.
    int values[8] = {};
    int next_in = 0;
    int next_out = 0;
    // Fill, drain one, refill: the slots wrap around several times.
    for (int round = 0; round < 5; ++round) {
        while (mQueueIsFull(&queue_) == 0) {
            ASSERT_EQ(mQueueEnqueueEx(&queue_, &values[next_in % 8]), 0);
            ++next_in;
        }
        // A refused item must not take a slot. next_in is not advanced here, so an item stored
        // anyway would upset the order or the count at the end.
        EXPECT_NE(mQueueEnqueueEx(&queue_, &values[7]), 0);
        EXPECT_NE(mQueueEnqueue(&queue_, &values[7]), 0);  // refuses rather than blocks
        void *item = nullptr;
        int take = round % 2 == 0 ? 1 : 3;
        for (int i = 0; i < take; ++i) {
            ASSERT_EQ(mQueueDequeueTimed(&queue_, 100, &item), 0);
            EXPECT_EQ(item, &values[next_out % 8]) << "round " << round;
            ++next_out;
        }
    }
    void *item = nullptr;
    // A wait of 0 ms returns at once on an empty queue, which ends the drain.
    while (mQueueDequeueTimed(&queue_, 0, &item) == 0) {
        EXPECT_EQ(item, &values[next_out % 8]);
        ++next_out;
    }
    EXPECT_EQ(next_in, next_out);
}

TEST_F(MQueueTest, TimeoutLeavesTheItemAlone) {
    ASSERT_EQ(mQueueCreate(&queue_, 2), 0);
    int marker = 0;
    // Starts at a known address rather than null, so that a write during the time-out would show.
    void *item = &marker;
    EXPECT_NE(mQueueDequeueTimed(&queue_, 30, &item), 0);
    EXPECT_EQ(item, &marker);
    EXPECT_NE(mQueueDequeueTimed(&queue_, 0, &item), 0);
    // A null item is queued like any other.
    ASSERT_EQ(mQueueEnqueue(&queue_, nullptr), 0);
    // The return code tells whether an item came. The pointer cannot, because null is a legal
    // item.
    EXPECT_EQ(mQueueDequeueTimed(&queue_, 100, &item), 0);
    EXPECT_EQ(item, nullptr);
}

TEST_F(MQueueTest, WaitingConsumerWakesForALateItem) {
    ASSERT_EQ(mQueueCreate(&queue_, 2), 0);
    int value = 0;
    // The 30 ms delay gives the consumer time to be waiting inside the dequeue before the item is
    // put.
    std::thread producer([this, &value] {
        std::this_thread::sleep_for(30ms);
        mQueueEnqueueEx(&queue_, &value);
    });
    void *item = nullptr;
    // Long enough that only a lost wake-up could miss the item.
    EXPECT_EQ(mQueueDequeueTimed(&queue_, 5000, &item), 0);
    EXPECT_EQ(item, &value);
    // The thread uses value and the queue, so it must end before they do. The checks above are
    // EXPECT and not ASSERT because leaving early would destroy a joinable std::thread, which ends
    // the program.
    producer.join();
}

// Shared by the test and consumer_body. The counters are atomic because the test polls them;
// last_seen stays plain because the consumer alone touches it, one entry for each of the two
// producers.
struct pipeline_t {
    mQueue_t *queue;
    std::atomic<int> received{0};
    std::atomic<int> out_of_order{0};
    int last_seen[2] = {-1, -1};
};

// Items carry producer * 1'000'000 + sequence, cast to a pointer.
void *consumer_body(void *arg) {
    mThread_t *thread = static_cast<mThread_t *>(arg);
    pipeline_t *p = static_cast<pipeline_t *>(thread->user);
    mThreadSetName(thread, "consumer_body");
    while (thread->run == 1) {
        void *item = nullptr;
        // The 100 ms limit lets the loop look at the run flag again while the queue is empty. A
        // wait without a limit would hold the thread here after a stop had lowered the flag.
        if (mQueueDequeueTimed(p->queue, 100, &item) != 0) {
            continue;
        }
        intptr_t code = reinterpret_cast<intptr_t>(item);
        // For item 1000042 the division gives producer 1 and the remainder gives 42. The producer
        // number also indexes last_seen, so it has to stay at 0 or 1.
        int producer = static_cast<int>(code / 1000000);
        int seq = static_cast<int>(code % 1000000);
        // Equality counts as an error too, so an item delivered twice is caught as well as one
        // that was overtaken.
        if (seq <= p->last_seen[producer]) {
            p->out_of_order++;
        }
        p->last_seen[producer] = seq;
        // Counted last, so when the test sees the final total, the order check of that item has
        // already been made.
        p->received++;
    }
    mThreadFinish(thread);
    return nullptr;
}

TEST_F(MQueueTest, ProducersAndConsumerThreads) {
    // Three slots for 6000 items keep the producers running into a full queue and the consumer
    // into an empty one.
    ASSERT_EQ(mQueueCreate(&queue_, 3), 0);
    pipeline_t p;
    p.queue = &queue_;
    mThread_t consumer{};
    consumer.user = &p;
    ASSERT_EQ(mThreadStart(consumer_body, &consumer, 0), 0);

    constexpr int kItems = 3000;
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int producer = 0; producer < 2; ++producer) {
        producers.emplace_back([&, producer] {
            for (int seq = 0; seq < kItems; ++seq) {
                // The added 1 makes the first item of producer 0 a non-null pointer. The highest
                // sequence is 3000, far below 1000000, so the two parts of the number do not run
                // into each other.
                void *item = reinterpret_cast<void *>(static_cast<intptr_t>(producer * 1000000 + seq + 1));
                // Producers never block: a full queue is retried here.
                while (mQueueEnqueueEx(&queue_, item) != 0) {
                    refused++;
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto &producer : producers) {
        producer.join();
    }
    // The stop has to wait for this: the consumer leaves its loop when the flag drops, and items
    // still queued would then be missing from the total.
    EXPECT_TRUE(wait_until([&] { return p.received == 2 * kItems; }));
    EXPECT_EQ(mThreadStop(&consumer), 0);
    EXPECT_EQ(p.received, 2 * kItems);
    EXPECT_EQ(p.out_of_order, 0);
}

TEST_F(MQueueTest, BadUse) {
    EXPECT_NE(mQueueCreate(&queue_, 0), 0);
    EXPECT_NE(mQueueCreate(&queue_, -2), 0);
    EXPECT_NE(mQueueCreate(nullptr, 2), 0);
    // Never created (zero-filled): refused, nothing touched.
    void *item = nullptr;
    // An unusable queue answers non-zero, just as a full one does, so a loop that fills while the
    // answer is 0 ends instead of spinning.
    EXPECT_NE(mQueueIsFull(&queue_), 0);
    EXPECT_NE(mQueueEnqueueEx(&queue_, &item), 0);
    EXPECT_NE(mQueueDequeueTimed(&queue_, 10, &item), 0);
    EXPECT_NE(mQueueDestroy(&queue_), 0);

    // The same record is created after the refused attempts, so a refusal must leave it fit for a
    // proper create.
    ASSERT_EQ(mQueueCreate(&queue_, 2), 0);
    EXPECT_NE(mQueueDequeueTimed(&queue_, 10, nullptr), 0);
    int a = 0;
    ASSERT_EQ(mQueueEnqueueEx(&queue_, &a), 0);
    // Destroy leaves queued items to their owner and the record unusable.
    EXPECT_EQ(mQueueDestroy(&queue_), 0);
    EXPECT_NE(mQueueEnqueueEx(&queue_, &a), 0);
    EXPECT_NE(mQueueDestroy(&queue_), 0);
}

// ---------------------------------------------------------------- map

class CmapTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cmap_init(&map_), 0); }
    void TearDown() override {
        // BadUse destroys the map itself, so the clean-up acts only while an implementation is
        // still attached.
        if (map_.impl != nullptr) {
            cmap_destroy(&map_);
        }
    }
    cmap_t map_{};
};

TEST_F(CmapTest, InsertFindErase) {
    int a = 1;
    int b = 2;
    // A writable buffer rather than a literal, so that the key can be changed in place after the
    // insertion.
    char key[32] = "name_main_chn0";
    ASSERT_EQ(cmap_pkey_insert(&map_, key, &a), 0);
    // The map keeps its own copy of the key.
    key[13] = '1';
    ASSERT_EQ(cmap_pkey_insert(&map_, key, &b), 0);
    EXPECT_EQ(cmap_pkey_find(&map_, "name_main_chn0"), &a);
    EXPECT_EQ(cmap_pkey_find(&map_, "name_main_chn1"), &b);
    // A prefix of two stored keys must match neither: the comparison is on the whole string.
    EXPECT_EQ(cmap_pkey_find(&map_, "name_main_chn"), nullptr);
    EXPECT_EQ(cmap_size(&map_), 2);

    // A present key is refused and keeps its value.
    EXPECT_NE(cmap_pkey_insert(&map_, "name_main_chn0", &b), 0);
    EXPECT_EQ(cmap_pkey_find(&map_, "name_main_chn0"), &a);

    EXPECT_EQ(cmap_pkey_erase(&map_, "name_main_chn0"), 0);
    EXPECT_EQ(cmap_pkey_find(&map_, "name_main_chn0"), nullptr);
    EXPECT_NE(cmap_pkey_erase(&map_, "name_main_chn0"), 0);
    EXPECT_EQ(cmap_size(&map_), 1);
    // An erased key can come back.
    EXPECT_EQ(cmap_pkey_insert(&map_, "name_main_chn0", &b), 0);
    EXPECT_EQ(cmap_pkey_find(&map_, "name_main_chn0"), &b);
    EXPECT_EQ(cmap_pkey_insert(&map_, "", &a), 0);
    EXPECT_EQ(cmap_pkey_find(&map_, ""), &a);
}

TEST_F(CmapTest, BadUse) {
    int a = 0;
    EXPECT_NE(cmap_pkey_insert(&map_, nullptr, &a), 0);
    EXPECT_EQ(cmap_pkey_find(&map_, nullptr), nullptr);
    EXPECT_NE(cmap_pkey_erase(&map_, nullptr), 0);
    EXPECT_EQ(cmap_destroy(&map_), 0);
    // Destroyed or never initialised: refused, no crash.
    cmap_t never{};
    for (cmap_t *map : {&map_, &never}) {
        EXPECT_NE(cmap_pkey_insert(map, "k", &a), 0);
        EXPECT_EQ(cmap_pkey_find(map, "k"), nullptr);
        EXPECT_NE(cmap_pkey_erase(map, "k"), 0);
        // The size has no error value: an unusable map reports 0, as an empty one would.
        EXPECT_EQ(cmap_size(map), 0);
        EXPECT_NE(cmap_destroy(map), 0);
    }
    EXPECT_NE(cmap_init(nullptr), 0);
}

TEST_F(CmapTest, ThreadsShareTheMap) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 300;
    // The threads count into atomics and the checks follow after the joins, so a mismatch in one
    // thread does not cut short the work of the others.
    std::atomic<int> shared_wins{0};
    std::atomic<int> wrong{0};
    std::vector<int> values(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // One name opened by everyone: exactly one insertion may win.
            if (cmap_pkey_insert(&map_, "shared", &values[t]) == 0) {
                shared_wins++;
            }
            for (int i = 0; i < kKeys; ++i) {
                // The thread number is part of the key, so no two threads share one and any
                // refusal or foreign value counts as wrong. The address of values[t] identifies
                // who inserted it.
                std::string key = "ring_" + std::to_string(t) + "_" + std::to_string(i);
                if (cmap_pkey_insert(&map_, key.c_str(), &values[t]) != 0) wrong++;
                if (cmap_pkey_find(&map_, key.c_str()) != &values[t]) wrong++;
                if (i % 2 == 0 && cmap_pkey_erase(&map_, key.c_str()) != 0) wrong++;
                // By now this thread has either inserted the shared name or been refused because
                // it was present, and nobody erases it, so a miss means that other insertions
                // disturbed it.
                if (cmap_pkey_find(&map_, "shared") == nullptr) wrong++;
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(shared_wins, 1);
    EXPECT_EQ(wrong, 0);
    // Each thread erases its even-numbered keys and leaves 150 of 300. Eight threads leave 1200,
    // and the shared name makes 1201.
    EXPECT_EQ(cmap_size(&map_), kThreads * kKeys / 2 + 1);
}

// ---------------------------------------------------------------- shell and files

TEST(ExecCmd, OutputStatusAndCut) {
    struct ExecCase {
        const char *command;
        uint32_t size;
        const char *expected_out;
        int32_t expected_status;
    };
    // The size includes the terminator: "abcdef" needs 7, a size of 4 keeps "abc", and a size of 1
    // leaves an empty string. A cut is not an error, since the status is the exit code of the
    // command.
    const ExecCase cases[] = {
        {"echo hello", 1024, "hello\n", 0},
        {"printf abcdef", 4, "abc", 0},
        {"printf abcdef", 7, "abcdef", 0},
        {"printf abcdef", 1, "", 0},
        {"printf partial; exit 3", 1024, "partial", 3},
        // How callers run commands: with "2>&1" the errors come back in the text.
        {"{ echo 'Error: Read failed' >&2; exit 2; } 2>&1", 1024, "Error: Read failed\n", 2},
        {"printf 'a b'; printf ' c'", 1024, "a b c", 0},
        {"exit 0", 16, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Eight marker bytes follow the part that the function may use. With size 4 the vector has
        // 12 bytes, and indexes 4 to 11 must still hold the marker.
        std::vector<char> out(c.size + 8, '#');
        EXPECT_EQ(exec_cmd_ex(c.command, out.data(), c.size), c.expected_status);
        if (c.expected_out != nullptr) {
            EXPECT_STREQ(out.data(), c.expected_out);
        }
        // Nothing past the given size is written.
        for (size_t i = c.size; i < out.size(); ++i) {
            EXPECT_EQ(out[i], '#') << i;
        }
    }
    std::vector<char> out(1024, 0);
    exec_cmd_ex("i2c_like_tool_that_is_missing 2>&1", out.data(), 1024);
    EXPECT_NE(std::string(out.data()).find("not found"), std::string::npos) << out.data();
}

TEST(ExecCmd, LongOutputIsCutAndTheCommandStillRunsToTheEnd) {
    test_support::temp_dir_t tmp("exec_cmd_test");
    ASSERT_FALSE(tmp.path().empty());
    fs::path done = tmp.path() / "done";
    // The output is larger than a default Linux pipe, so the command can go on only if the surplus
    // is read as well. The file is made by the last step and shows that the shell got there.
    std::string command = "head -c 200000 /dev/zero | tr '\\0' x; touch " + done.string();
    std::vector<char> out(1024, '#');
    EXPECT_EQ(exec_cmd_ex(command.c_str(), out.data(), 1024), 0);
    EXPECT_EQ(std::string(out.data()), std::string(1023, 'x'));
    EXPECT_TRUE(fs::exists(done));
}

TEST(ExecCmd, BadArguments) {
    EXPECT_EQ(exec_cmd_ex(nullptr, nullptr, 0), -1);
    char out[8] = "keep";
    EXPECT_EQ(exec_cmd_ex(nullptr, out, sizeof(out)), -1);
    // The buffer is emptied even when the command is refused, so a caller that prints it does not
    // show old text.
    EXPECT_STREQ(out, "");
    // No buffer: the command still runs and its status comes back.
    EXPECT_EQ(exec_cmd_ex("echo discarded; exit 5", nullptr, 0), 5);
}

class FileHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        // gtest builds a new fixture for each test, so each one gets its own folder. An empty path
        // means that the folder could not be made, and the test ends here.
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
    }
    test_support::temp_dir_t tmp_{"sys_utils_test"};
    fs::path dir_;
};

TEST_F(FileHelpers, PrintFileCopiesBytes) {
    fs::path path = dir_ / "pipeline0_info";
    // The percent signs would be expanded if the text were used as a format, and the zero byte
    // added next would end a string print early. Both must come out unchanged.
    std::string content = "line one\nline two %s %d\n";
    content.push_back('\0');
    content += std::string(9000, 'q');  // several blocks
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before print_file opens it.
    std::ofstream(path, std::ios::binary) << content;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(print_file(path.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), content);

    ::testing::internal::CaptureStdout();
    EXPECT_NE(print_file((dir_ / "missing").c_str()), 0);
    EXPECT_NE(print_file(nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(FileHelpers, ExistenceTests) {
    fs::path file = dir_ / "zq_config.json";
    std::ofstream(file) << "{}";
    struct ExistCase {
        std::string path;
        bool dir_exists;
        bool file_exists;
    };
    // The two helpers differ on directories: is_dir_exist accepts nothing else, while
    // is_file_exist accepts whatever is there, a directory or a device node included.
    const ExistCase cases[] = {
        {dir_.string(), true, true},
        {dir_.string() + "/", true, true},
        {file.string(), false, true},
        {"/dev/null", false, true},  // device nodes, as "/dev/i2c-%d" is probed
        {(dir_ / "missing").string(), false, false},
        {(file / "below_a_file").string(), false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        // The helpers return 0 for a path that exists, so the result is compared with 0 before it
        // is matched to the table.
        EXPECT_EQ(is_dir_exist(c.path.c_str()) == 0, c.dir_exists) << c.path;
        EXPECT_EQ(is_file_exist(c.path.c_str()) == 0, c.file_exists) << c.path;
    }
    EXPECT_NE(is_dir_exist(nullptr), 0);
    EXPECT_NE(is_file_exist(nullptr), 0);
}

TEST(FourCC, LowestByteFirstInAPerThreadBuffer) {
    // The step through uint8_t keeps a negative char from spreading its sign over the upper bytes.
    // For NV12 the result is 0x3231564E, with 'N' in the lowest byte.
    auto fcc = [](char a, char b, char c, char d) {
        return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
    };
    EXPECT_STREQ(fcc_to_string(fcc('N', 'V', '1', '2')), "NV12");
    EXPECT_STREQ(fcc_to_string(fcc('M', 'J', 'P', 'G')), "MJPG");
    EXPECT_STREQ(fcc_to_string(fcc('H', '2', '6', '4')), "H264");

    // Each thread formats into its own buffer, so texts do not change under a caller.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    const char *names[] = {"NV12", "MJPG", "H264", "YUYV"};
    for (const char *name : names) {
        threads.emplace_back([&, name] {
            uint32_t code = fcc(name[0], name[1], name[2], name[3]);
            // The pointer is fetched once and then compared on every pass. It must stay the same
            // within a thread, and its text must stay intact while three other threads format
            // other codes.
            const char *text = fcc_to_string(code);
            for (int i = 0; i < 2000; ++i) {
                if (fcc_to_string(code) != text || std::string(text) != name) {
                    wrong++;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
