/*
 * Each thread may point at its connection's activity note, and activity_note stores the
 * steady-clock milliseconds into it, with relaxed ordering.
 */
#include "agent/base/activity.h"

#include <chrono>

namespace {
thread_local std::atomic<int64_t>* t_note = nullptr;
}  // namespace

int64_t activity_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void activity_bind(std::atomic<int64_t>* note) { t_note = note; }

void activity_note() {
    if (t_note) t_note->store(activity_clock_ms(), std::memory_order_relaxed);
}
