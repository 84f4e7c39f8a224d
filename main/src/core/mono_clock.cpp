/*
 * Reads the monotonic clock as whole microseconds, dropping the sub-microsecond remainder.
 */
#include "mono_clock.h"

#include <time.h>

extern "C" int64_t mono_clock_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
