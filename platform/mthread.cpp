// Worker threads with a run flag that the body polls.
#include "mthread.h"

#include <string.h>

namespace {

// The descriptor whose body runs on this thread, so that a stop from inside
// the body is told apart without reading the handle the starter writes.
thread_local mThread_t *s_current_thread = nullptr;

void *thread_trampoline(void *arg) {
    mThread_t *thread = static_cast<mThread_t *>(arg);
    s_current_thread = thread;
    return thread->body(thread);
}

}  // namespace

extern "C" {

int32_t mThreadStart(mThreadBody body, mThread_t *thread, int32_t flags) {
    (void)flags;
    if (body == nullptr || thread == nullptr) {
        return -1;
    }
    // A running descriptor would lose its handle and the thread could never be joined.
    int32_t expected = 0;
    if (!thread->started.compare_exchange_strong(expected, 1)) {
        return -1;
    }
    thread->body = body;
    thread->run.store(1);
    if (pthread_create(&thread->handle, nullptr, thread_trampoline, thread) != 0) {
        thread->run.store(0);
        thread->started.store(0);
        return -1;
    }
    return 0;
}

int32_t mThreadSetName(mThread_t *thread, const char *name) {
    if (thread == nullptr || name == nullptr) {
        return -1;
    }
    size_t len = strnlen(name, sizeof(thread->name) - 1);
    memcpy(thread->name, name, len);
    thread->name[len] = '\0';
    // The kernel keeps 15 characters of a thread name.
    char os_name[16];
    size_t os_len = len < sizeof(os_name) - 1 ? len : sizeof(os_name) - 1;
    memcpy(os_name, name, os_len);
    os_name[os_len] = '\0';
    pthread_setname_np(pthread_self(), os_name);
    return 0;
}

int32_t mThreadFinish(mThread_t *thread) {
    if (thread == nullptr) {
        return -1;
    }
    thread->run.store(0);
    return 0;
}

int32_t mThreadStop(mThread_t *thread) {
    if (thread == nullptr) {
        return -1;
    }
    thread->run.store(0);
    // Only one caller joins; a second stop finds the descriptor stopped.
    if (thread->started.exchange(0) != 1) {
        return 0;
    }
    if (s_current_thread == thread) {
        pthread_detach(thread->handle);
        return 0;
    }
    pthread_join(thread->handle, nullptr);
    return 0;
}

}  // extern "C"
