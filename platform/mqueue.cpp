// Bounded FIFO of pointers on a ring of slots; producers never wait.
#include "mqueue.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

namespace {

// Items sit in a ring where head is the oldest slot and head + count, wrapped, the next free one.
// Adding, taking and the full check first test that the queue was created, then hold its lock
// through a scope guard, so every early return unlocks. A successful push wakes one waiting
// consumer, while a full ring turns the item away with 1. Destroy tears down that same lock, so
// other threads must have left the queue by then.
class queue_lock_t {
public:
    explicit queue_lock_t(mQueue_t *queue) : queue_(queue) { pthread_mutex_lock(&queue_->lock); }
    ~queue_lock_t() { pthread_mutex_unlock(&queue_->lock); }
    queue_lock_t(const queue_lock_t &) = delete;
    queue_lock_t &operator=(const queue_lock_t &) = delete;

private:
    mQueue_t *queue_;
};

bool usable(const mQueue_t *queue) { return queue != nullptr && queue->created == 1 && queue->items != nullptr; }

int32_t push_locked(mQueue_t *queue, void *item) {
    if (queue->count >= queue->capacity) {
        return 1;
    }
    // With capacity 4, head 3 and count 2, slots 3 and 0 are taken and the item goes to (3 + 2) %
    // 4 = 1.
    queue->items[(queue->head + queue->count) % queue->capacity] = item;
    queue->count++;
    pthread_cond_signal(&queue->not_empty);
    return 0;
}

}  // namespace

extern "C" {

int32_t mQueueCreate(mQueue_t *queue, int32_t capacity) {
    if (queue == nullptr || capacity <= 0) {
        return -1;
    }
    void **items = static_cast<void **>(calloc(static_cast<size_t>(capacity), sizeof(void *)));
    if (items == nullptr) {
        return -1;
    }
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Timed waits measure on the monotonic clock: a board clock set from the
    // page must not stretch or cut them.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&queue->not_empty, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&queue->lock, nullptr);
    queue->items = items;
    queue->capacity = capacity;
    queue->head = 0;
    queue->count = 0;
    queue->created = 1;
    return 0;
}

int32_t mQueueIsFull(mQueue_t *queue) {
    // An unusable queue reports full, so a producer that checks first holds its item back.
    if (!usable(queue)) {
        return 1;
    }
    queue_lock_t lock(queue);
    return queue->count >= queue->capacity ? 1 : 0;
}

int32_t mQueueEnqueueEx(mQueue_t *queue, void *item) {
    if (!usable(queue)) {
        return -1;
    }
    queue_lock_t lock(queue);
    return push_locked(queue, item);
}

int32_t mQueueEnqueue(mQueue_t *queue, void *item) {
    // Callers check mQueueIsFull first; a full queue still refuses rather than blocks.
    return mQueueEnqueueEx(queue, item);
}

int32_t mQueueDequeueTimed(mQueue_t *queue, int32_t timeout_ms, void **item) {
    if (!usable(queue) || item == nullptr) {
        return -1;
    }
    queue_lock_t lock(queue);
    if (queue->count == 0) {
        if (timeout_ms <= 0) {
            return 1;
        }
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        // The wait refuses a nanosecond part of a whole second or more. 1500 ms added to 10 s
        // 700000000 ns gives 11 s 1200000000 ns, carried to 12 s 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        // A wake-up may be spurious or another consumer may have taken the item, so the count
        // decides. The deadline is absolute, so waiting again does not extend it.
        while (queue->count == 0) {
            if (pthread_cond_timedwait(&queue->not_empty, &queue->lock, &deadline) == ETIMEDOUT &&
                queue->count == 0) {
                return 1;
            }
        }
    }
    *item = queue->items[queue->head];
    queue->items[queue->head] = nullptr;
    queue->head = (queue->head + 1) % queue->capacity;
    queue->count--;
    return 0;
}

int32_t mQueueDestroy(mQueue_t *queue) {
    if (!usable(queue)) {
        return -1;
    }
    pthread_cond_destroy(&queue->not_empty);
    pthread_mutex_destroy(&queue->lock);
    free(queue->items);
    queue->items = nullptr;
    queue->capacity = 0;
    queue->head = 0;
    queue->count = 0;
    queue->created = 0;
    return 0;
}

}  // extern "C"
