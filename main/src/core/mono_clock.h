// The one monotonic clock of the system: intervals, time-outs and stream time
// stamps, which a board clock set from the page must not move.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Microseconds of CLOCK_MONOTONIC.
int64_t mono_clock_us(void);

#ifdef __cplusplus
}
#endif
