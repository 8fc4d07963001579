// Time of the platform layer: a monotonic clock for waits and limits, and
// sleeps that block in the kernel.
#pragma once

#include <cstdint>

namespace plat {

// Whole seconds of a clock that never goes back (no wall-clock steps).
int64_t monotonic_seconds();
// Sleeps ms milliseconds; 0 gives up the rest of the time slice.
void sleep_ms(int ms);

}  // namespace plat
