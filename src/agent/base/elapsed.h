// Elapsed time of an operation, as the agent's statistics report it.
#pragma once

#include <cstdint>

// A stamp: seconds since 1970 and milliseconds.
struct elapsed_stamp {
    int64_t seconds = 0;
    uint16_t millis = 0;
};
elapsed_stamp mp_time_now();
// Seconds, with milliseconds, since a stamp.
double mp_elapsed(const elapsed_stamp& since);
