// Worker threads with a run flag that the body polls; stopping waits for the body.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
typedef std::atomic<int32_t> mthread_flag_t;
extern "C" {
#else
typedef volatile int32_t mthread_flag_t;
#endif

typedef void *(*mThreadBody)(void *descriptor);

// The caller owns a zero-filled descriptor and fills `user` before start.
typedef struct mThread_s {
    mthread_flag_t run;       // 1 while the body is to run
    pthread_t handle;         // valid while `started` is 1
    mthread_flag_t started;   // 1 from mThreadStart until mThreadStop has joined
    void *user;               // the caller's slot
    char name[36];
    mThreadBody body;         // set by mThreadStart
} mThread_t;

// Sets the run flag to 1, then runs body(descriptor) on a new thread. 0 on success.
int32_t mThreadStart(mThreadBody body, mThread_t *thread, int32_t flags);
// The body's first call (it names the calling thread); names are up to 35
// characters, the system thread name keeps the first 15.
int32_t mThreadSetName(mThread_t *thread, const char *name);
// The body's last call on a normal exit.
int32_t mThreadFinish(mThread_t *thread);
// Clears the run flag and returns once the body has returned; at once for a
// descriptor that was never started or is stopped already. Called from the body
// itself it only clears the flag and lets the thread end on its own.
int32_t mThreadStop(mThread_t *thread);

#ifdef __cplusplus
}
#endif
