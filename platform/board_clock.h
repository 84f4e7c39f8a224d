// The board's wall clock (CLOCK_REALTIME on the board). A backend may keep it
// apart from its host's clock; its README says so.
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
