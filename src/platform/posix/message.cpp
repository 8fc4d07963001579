/*
 * A process-wide message queue: post_message appends to a shared deque under one mutex and wakes
 * every waiter, and get_message blocks on the condition variable until a posted message, a pending
 * quit or a due timer from the detail timer code is available. send_message and dispatch_message
 * never touch the queue; they call the window's procedure directly on the calling thread.
 * queue_wake lets other code wake blocked readers after changing timers.
 */
#include "platform/message.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/error.h"
#include "window_internal.h"

namespace plat {

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::deque<MSG> g_posted;
bool g_quit = false;
int g_quit_code = 0;

}  // namespace

// The procedure is looked up only to reject unknown handles; nothing is queued for them.
bool post_message(HWND hwnd, uint32_t msg, WPARAM wparam, LPARAM lparam) {
    if (!detail::window_proc(hwnd)) {
        set_last_error(ERR_INVALID_WINDOW_HANDLE);
        return false;
    }
    {
        std::lock_guard lock(g_mu);
        g_posted.push_back(MSG{hwnd, msg, wparam, lparam});
    }
    // Notified after the lock is released, so a woken reader can take the mutex at once.
    g_cv.notify_all();
    return true;
}

LRESULT send_message(HWND hwnd, uint32_t msg, WPARAM wparam, LPARAM lparam) {
    WNDPROC proc = detail::window_proc(hwnd);
    if (!proc) {
        set_last_error(ERR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Runs synchronously on the caller's thread, ahead of anything already posted.
    return proc(hwnd, msg, wparam, lparam);
}

// Quit is a flag, not a queue entry: two calls before a read yield one WM_QUIT carrying the later
// code.
void post_quit_message(int exit_code) {
    {
        std::lock_guard lock(g_mu);
        g_quit = true;
        g_quit_code = exit_code;
    }
    g_cv.notify_all();
}

int get_message(MSG& msg) {
    std::unique_lock lock(g_mu);
    for (;;) {
        // Posted messages come first, then the quit message, then timers:
        // a timer never overtakes work that is already waiting.
        if (!g_posted.empty()) {
            msg = g_posted.front();
            g_posted.pop_front();
            return 1;
        }
        if (g_quit) {
            // Cleared so each post_quit_message yields one WM_QUIT; the 0 result marks it.
            g_quit = false;
            msg = MSG{0, WM_QUIT, WPARAM(g_quit_code), 0};
            return 0;
        }
        auto now = detail::Clock::now();
        if (auto due = detail::take_due_timer(now)) {
            msg = *due;
            return 1;
        }
        // The loop rechecks after every wake, whether from a notify, the timer deadline or a
        // spurious one.
        if (auto next = detail::next_timer_due())
            g_cv.wait_until(lock, *next);
        else
            g_cv.wait(lock);
    }
}

LRESULT dispatch_message(const MSG& msg) {
    WNDPROC proc = detail::window_proc(msg.hwnd);
    return proc ? proc(msg.hwnd, msg.message, msg.wparam, msg.lparam) : 0;
}

namespace detail {

// A reader holds g_mu from its checks until wait releases it, so taking it here means the notify
// cannot fall between those checks and the wait.
void queue_wake() {
    { std::lock_guard lock(g_mu); }
    g_cv.notify_all();
}

}  // namespace detail

}  // namespace plat
