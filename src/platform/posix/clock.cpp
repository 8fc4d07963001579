/*
 * Monotonic whole seconds, and sleeps in milliseconds.
 */
#include "platform/clock.h"

#include <poll.h>
#include <sched.h>
#include <time.h>

namespace plat {

int64_t monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void sleep_ms(int ms) {
    // With no time to wait, it yields the processor instead.
    if (ms <= 0) {
        sched_yield();
        return;
    }
    ::poll(nullptr, 0, ms);
}

}  // namespace plat
