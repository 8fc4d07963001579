/*
 * Keeps window timers in one mutex-guarded map keyed by window and timer id, for the message loop
 * to poll. set_timer arms a timer one period ahead and wakes a waiting get_message. take_due_timer
 * hands out the most overdue timer as WM_TIMER and reschedules it from now, so missed ticks are
 * not replayed one by one; next_timer_due gives the loop its wait deadline.
 */
#include "platform/timer.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/error.h"
#include "window_internal.h"

namespace plat {

namespace {

struct Timer {
    std::chrono::milliseconds period{1};
    detail::Clock::time_point due;
};

std::mutex g_mu;
std::map<std::pair<HWND, uintptr_t>, Timer> g_timers;

}  // namespace

uintptr_t set_timer(HWND hwnd, uintptr_t id, uint32_t elapse_ms) {
    if (!detail::window_proc(hwnd)) {
        set_last_error(ERR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A zero period becomes 1 ms; setting an existing (window, id) again replaces its period and
    // due time.
    std::chrono::milliseconds period(elapse_ms ? elapse_ms : 1);
    {
        std::lock_guard lock(g_mu);
        g_timers[std::pair(hwnd, id)] = Timer{period, detail::Clock::now() + period};
    }
    detail::queue_wake();
    return id;
}

bool kill_timer(HWND hwnd, uintptr_t id) {
    std::lock_guard lock(g_mu);
    return g_timers.erase(std::pair(hwnd, id)) != 0;
}

namespace detail {

std::optional<MSG> take_due_timer(Clock::time_point now) {
    std::lock_guard lock(g_mu);
    auto first = g_timers.end();
    for (auto it = g_timers.begin(); it != g_timers.end(); ++it)
        if (it->second.due <= now && (first == g_timers.end() || it->second.due < first->second.due)) first = it;
    if (first == g_timers.end()) return std::nullopt;
    // Counted from now, not from the time it was due.
    first->second.due = now + first->second.period;
    return MSG{first->first.first, WM_TIMER, WPARAM(first->first.second), 0};
}

std::optional<Clock::time_point> next_timer_due() {
    std::lock_guard lock(g_mu);
    std::optional<Clock::time_point> next;
    for (const auto& [key, t] : g_timers)
        if (!next || t.due < *next) next = t.due;
    return next;
}

void kill_window_timers(HWND hwnd) {
    std::lock_guard lock(g_mu);
    for (auto it = g_timers.begin(); it != g_timers.end();)
        it = it->first.first == hwnd ? g_timers.erase(it) : std::next(it);
}

}  // namespace detail

}  // namespace plat
