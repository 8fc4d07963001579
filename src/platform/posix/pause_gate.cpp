/*
 * Holds one process-wide gate: pause_gate_close shuts it, pause_gate_open reopens it and wakes
 * waiters, and pause_gate_pass blocks callers while it is shut.
 */
#include "platform/pause_gate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
};

Gate& gate() {
    static Gate g;
    return g;
}

// How long a blocked pass sleeps before it runs its release test again.
constexpr auto kReleaseSlice = std::chrono::seconds(1);

}  // namespace

void pause_gate_close() {
    std::lock_guard lock(gate().mutex);
    gate().closed = true;
}

void pause_gate_open() {
    {
        std::lock_guard lock(gate().mutex);
        gate().closed = false;
    }
    gate().cv.notify_all();
}

bool pause_gate_closed() {
    std::lock_guard lock(gate().mutex);
    return gate().closed;
}

bool pause_gate_pass(const std::function<bool()>& release) {
    std::unique_lock lock(gate().mutex);
    bool waited = false;
    while (gate().closed) {
        // The release test runs without the gate's lock: it may take others.
        lock.unlock();
        bool go = release && release();
        lock.lock();
        if (go) break;
        waited = true;
        gate().cv.wait_for(lock, kReleaseSlice, [] { return !gate().closed; });
    }
    // True only if it slept at least once, so a release test that passes the first time returns
    // false.
    return waited;
}

}  // namespace plat
