// The board's wall clock. On a board it is CLOCK_REALTIME; the simulator keeps
// an offset to the host clock so that setting it never touches the host.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 on success, negative on failure (null argument, bad value).
int32_t zq_board_clock_gettime(struct timespec *ts);
int32_t zq_board_clock_settime(const struct timespec *ts);

#ifdef __cplusplus
}
#endif
