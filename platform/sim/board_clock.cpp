// The board clock of the simulator: the host's clock plus an offset that
// setting the clock changes, so that a test or the web page never moves the
// host's time.
#include "board_clock.h"

#include "zq_sim.h"

extern "C" {

int32_t zq_board_clock_gettime(struct timespec *ts) {
    if (!ts) return -1;
    struct timespec host;
    if (clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
    int64_t ns = int64_t(host.tv_sec) * 1000000000 + host.tv_nsec + zq_sim_clock_get_offset();
    if (ns < 0) ns = 0;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec = static_cast<long>(ns % 1000000000);
    return 0;
}

int32_t zq_board_clock_settime(const struct timespec *ts) {
    if (!ts || ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000) return -1;
    struct timespec host;
    if (clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
    int64_t want = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec;
    int64_t now = int64_t(host.tv_sec) * 1000000000 + host.tv_nsec;
    zq_sim_clock_set_offset(want - now);
    return 0;
}

}  // extern "C"
