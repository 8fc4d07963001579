/*
 * Stamps wall-clock time to the millisecond and gives the seconds elapsed since a stamp.
 */
#include "agent/base/elapsed.h"

#include <time.h>

elapsed_stamp mp_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are cut to whole milliseconds, 0 to 999.
    return elapsed_stamp{int64_t(ts.tv_sec), uint16_t(ts.tv_nsec / 1000000)};
}

double mp_elapsed(const elapsed_stamp& since) {
    elapsed_stamp now = mp_time_now();
    return (double(now.seconds) + now.millis / 1000.0) - (double(since.seconds) + since.millis / 1000.0);
}
