// The process's message queue: one queue for every window of the process.
// A posted message waits in the queue until the message loop takes it
// (get_message) and hands it to its window (dispatch_message); a sent message
// is a direct call of the window procedure. Timers (timer.h) add WM_TIMER
// when they are due and nothing else is waiting.
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace plat {

inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_USER = 0x0400;

struct MSG {
    HWND hwnd = 0;
    uint32_t message = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
};

// Queues a message for a window; false with the last error 1400 when hwnd is
// not a window. Any thread may post.
bool post_message(HWND hwnd, uint32_t msg, WPARAM wparam, LPARAM lparam);
// Calls the window procedure at once and returns its result; 0 with the last
// error 1400 when hwnd is not a window.
LRESULT send_message(HWND hwnd, uint32_t msg, WPARAM wparam, LPARAM lparam);
// Asks the message loop to end with exit_code once the posted messages
// before it are taken.
void post_quit_message(int exit_code);
// Blocks until a message is posted, the quit message is due or a timer is due.
// Returns 1 with the message, or 0 with WM_QUIT (its exit code in wparam).
int get_message(MSG& msg);
// Hands a message to its window's procedure; 0 when the window is gone.
LRESULT dispatch_message(const MSG& msg);

}  // namespace plat
