// Window timers: a timer posts WM_TIMER (wparam: its id) to its window each
// period, at the earliest when the message loop has nothing else to do; a
// timer that fell behind fires once, not once per missed period.
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace plat {

// Starts (or restarts) timer id of hwnd with a period of elapse_ms (at least
// 1 ms). Returns id, or 0 with the last error 1400 when hwnd is not a window.
uintptr_t set_timer(HWND hwnd, uintptr_t id, uint32_t elapse_ms);
// Stops a timer; false when there is none.
bool kill_timer(HWND hwnd, uintptr_t id);

}  // namespace plat
