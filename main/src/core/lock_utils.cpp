/*
 * Wraps pthread mutexes and POSIX semaphores behind null-checked calls that report failure as -1
 * or a null pointer. Handles from cmtx_create and csem_create are heap blocks, so they end in
 * cmtx_delete or csem_delete, which free them. A handle from csem_open belongs to the semaphore
 * library and ends in csem_close instead.
 */
#include "lock_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>

cmtx_t *cmtx_create(void)
{
    cmtx_t *mtx = static_cast<cmtx_t *>(calloc(1, sizeof(cmtx_t)));
    if (!mtx) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Lets the owning thread enter again without deadlock; each cmtx_enter then needs its own
    // cmtx_leave.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int32_t ret = pthread_mutex_init(mtx, &attr);
    pthread_mutexattr_destroy(&attr);
    if (ret != 0) {
        free(mtx);
        return nullptr;
    }
    return mtx;
}

int32_t cmtx_enter(cmtx_t *mtx)
{
    return mtx ? pthread_mutex_lock(mtx) : -1;
}

int32_t cmtx_leave(cmtx_t *mtx)
{
    return mtx ? pthread_mutex_unlock(mtx) : -1;
}

int32_t cmtx_delete(cmtx_t *mtx)
{
    if (!mtx) return -1;
    int32_t ret = pthread_mutex_destroy(mtx);
    free(mtx);
    return ret;
}

csem_t *csem_create(int32_t value)
{
    if (value < 0) return nullptr;
    csem_t *sem = static_cast<csem_t *>(calloc(1, sizeof(csem_t)));
    if (!sem) return nullptr;
    if (sem_init(sem, 0, static_cast<unsigned>(value)) != 0) {
        free(sem);
        return nullptr;
    }
    return sem;
}

int32_t csem_delete(csem_t *sem)
{
    if (!sem) return -1;
    sem_destroy(sem);
    free(sem);
    return 0;
}

int32_t csem_post(csem_t *sem)
{
    return sem ? sem_post(sem) : -1;
}

int32_t csem_wait(csem_t *sem)
{
    return sem ? sem_wait(sem) : -1;
}

int32_t csem_getcount(csem_t *sem, int32_t *value)
{
    if (!sem || !value) return -1;
    int count = 0;
    sem_getvalue(sem, &count);
    *value = count;
    return 0;
}

csem_t *csem_open(const char *name)
{
    if (!name) return nullptr;
    // Owner-only: nothing outside this user has business with our semaphores.
    sem_t *sem = sem_open(name, O_CREAT, 0600, 1);
    if (sem == SEM_FAILED) return nullptr;
    sem_unlink(name);
    return sem;
}

int32_t csem_close(csem_t *sem)
{
    if (!sem) return -1;
    sem_close(sem);
    return 0;
}

int32_t csem_wait_timeout(csem_t *sem, int32_t ms)
{
    if (!sem) return -1;
    if (ms < 0) ms = 0;
    struct timespec deadline;
    // sem_timedwait measures its absolute deadline on CLOCK_REALTIME, so the start must come from
    // the same clock.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // sem_timedwait rejects tv_nsec of a full second or more. With ms = 1500 and 700000000 ns on
    // the clock, the sum 1200000000 becomes one more second and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    // A signal only restarts the wait; the deadline is absolute, so retries don't lengthen it.
    while (sem_timedwait(sem, &deadline) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}
