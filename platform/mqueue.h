// Bounded FIFO of pointers; the queue never copies or frees what they point to.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mQueue_s {
    pthread_mutex_t lock;
    pthread_cond_t not_empty;
    void **items;
    int32_t capacity;
    int32_t head;
    int32_t count;
    int32_t created;
} mQueue_t;

int32_t mQueueCreate(mQueue_t *queue, int32_t capacity);
// Non-zero when full.
int32_t mQueueIsFull(mQueue_t *queue);
// Never blocks: 0 when added, non-zero when full.
int32_t mQueueEnqueueEx(mQueue_t *queue, void *item);
// For a single producer that checked mQueueIsFull; refuses like mQueueEnqueueEx
// instead of waiting when the queue is full after all.
int32_t mQueueEnqueue(mQueue_t *queue, void *item);
// 0 with the oldest item, non-zero when none came within timeout_ms (measured
// on the monotonic clock; 0 or less only takes an item that is there already).
int32_t mQueueDequeueTimed(mQueue_t *queue, int32_t timeout_ms, void **item);
// Called after the consumer stopped; queued items are not freed.
int32_t mQueueDestroy(mQueue_t *queue);

#ifdef __cplusplus
}
#endif
