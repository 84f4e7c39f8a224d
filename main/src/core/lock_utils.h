// Small lock helpers: recursive mutexes (cmtx_*) and POSIX semaphores (csem_*).
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t cmtx_t;
typedef sem_t csem_t;

// A recursive mutex on the heap; null when memory or the mutex cannot be had.
cmtx_t *cmtx_create(void);
// Results of pthread_mutex_lock / pthread_mutex_unlock (-1 for a null mutex).
int32_t cmtx_enter(cmtx_t *mtx);
int32_t cmtx_leave(cmtx_t *mtx);
int32_t cmtx_delete(cmtx_t *mtx);

// Unnamed, process-private semaphore with the given initial value; null on failure.
csem_t *csem_create(int32_t value);
int32_t csem_delete(csem_t *sem);  // 0
int32_t csem_post(csem_t *sem);
int32_t csem_wait(csem_t *sem);
int32_t csem_getcount(csem_t *sem, int32_t *value);  // 0 (-1 for null arguments)
// Named semaphore, initial value 1; the name is removed at once, so the
// semaphore lives only while it is open. Null on failure.
csem_t *csem_open(const char *name);
int32_t csem_close(csem_t *sem);  // 0
// 0 when taken within `ms` milliseconds, -1 on timeout or error.
int32_t csem_wait_timeout(csem_t *sem, int32_t ms);

#ifdef __cplusplus
}

// Scoped hold of a cmtx_t; a null mutex is tolerated (nothing is locked).
class cmtx_guard {
public:
    explicit cmtx_guard(cmtx_t *mtx) : m_mtx(mtx) { cmtx_enter(m_mtx); }
    ~cmtx_guard() { cmtx_leave(m_mtx); }
    cmtx_guard(const cmtx_guard &) = delete;
    cmtx_guard &operator=(const cmtx_guard &) = delete;

private:
    cmtx_t *m_mtx;
};
#endif
