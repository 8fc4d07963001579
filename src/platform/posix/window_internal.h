// What the window, message-queue, timer and desktop-window files of the
// platform layer need from each other. Not for use above the layer.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/message.h"

namespace plat::detail {

using Clock = std::chrono::steady_clock;

// The procedure behind a window; nullptr when hwnd is not a window.
WNDPROC window_proc(HWND hwnd);

// Wakes a get_message that is waiting (a timer was set from another thread).
void queue_wake();

// The next timer that is due at now, as its WM_TIMER message; its next time
// is set one period from now.
std::optional<MSG> take_due_timer(Clock::time_point now);
// When the earliest timer is due; nullopt when no timer runs.
std::optional<Clock::time_point> next_timer_due();
// Stops every timer of a window that goes.
void kill_window_timers(HWND hwnd);

// A window of the desktop's own (Program Manager), started when asked for;
// 0 when the class is not one of them or it cannot start.
HWND desktop_window(std::string_view class_name);

}  // namespace plat::detail
