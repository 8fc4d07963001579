#include "agent/conn/registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/fresh_thread.h"
#include "agent/base/log.h"
#include "agent/base/progress.h"
#include "platform/error.h"
#include "platform/net.h"

namespace {

// A connection thread. When its connection ends it parks (up to
// kMaxParked of them) and waits, without a time-out, for the next connection
// or for the join that ends it.
struct Worker {
    std::thread thread;
    std::function<void()> job;    // the next connection's work (empty: end)
    std::condition_variable wake;  // a parked worker is handed a job or ended
    bool parked = false;
    bool ending = false;  // woken from its park to end
    bool finished = false;
};

// Threads kept for later connections: enough for bursts of short ones, few
// enough that their stacks cost little.
constexpr int kMaxParked = 8;

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<connection_record>> records;
    connection_record* listening = nullptr;

    std::mutex threads_mutex;
    std::condition_variable threads_cv;
    // Shared: a worker handed a job is woken after the lock is let go, and
    // its record must outlive that wake-up whatever other threads join.
    std::list<std::shared_ptr<Worker>> workers;
    int running = 0;  // workers serving a connection
    int parked = 0;   // workers waiting for one

    // Joins the workers that have finished; called with threads_mutex held.
    void join_finished() {
        for (auto it = workers.begin(); it != workers.end();) {
            if (!(*it)->finished) {
                ++it;
                continue;
            }
            (*it)->thread.join();
            it = workers.erase(it);
        }
    }

    // The parked worker that ran last (its stack is the warmest), or nullptr.
    std::shared_ptr<Worker> take_parked() {
        if (parked == 0) return nullptr;
        for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
            if (!(*it)->parked) continue;
            (*it)->parked = false;
            --parked;
            return *it;
        }
        return nullptr;
    }

    // The body of a worker's thread: its first job, then each one it is
    // handed while parked, each from the state a new thread starts with.
    void serve(Worker& w) {
        std::unique_lock lock(threads_mutex);
        for (;;) {
            std::function<void()> job = std::move(w.job);
            w.job = nullptr;
            lock.unlock();
            job();
            job = nullptr;  // what the connection's work held goes with it
            // Parked, it holds nothing of this connection, and the next one
            // starts as on a new thread.
            fresh_thread_state();
            lock.lock();
            --running;
            threads_cv.notify_all();
            if (parked >= kMaxParked) break;
            w.parked = true;
            ++parked;
            w.wake.wait(lock, [&w] { return !w.parked; });
            if (!w.job) break;
        }
        w.finished = true;
        threads_cv.notify_all();
    }
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}


int configured_packet_timeout() {
    config_record* cfg = config_get();
    return cfg ? cfg->RPCCommPacketTimeout : 600;
}

void count_received(int32_t bytes) { misc_add_received(bytes); }

// What the framing of every connection asks of the agent: the packet
// time-out of its configuration, and the progress meter's count.
constexpr wire_hooks kWireHooks{configured_packet_timeout, count_received};

}  // namespace

connection_record* registry_add(std::unique_ptr<connection_record> c) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.records.push_back(std::move(c));
    return r.records.back().get();
}

std::unique_ptr<connection_record> registry_take(connection_record* c) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = std::find_if(r.records.begin(), r.records.end(), [c](const auto& p) { return p.get() == c; });
    if (it == r.records.end()) return nullptr;
    std::unique_ptr<connection_record> taken = std::move(*it);
    r.records.erase(it);
    if (r.listening == c) r.listening = nullptr;
    return taken;
}

bool registry_empty() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.records.empty();
}

connection_record* registry_first() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.records.empty() ? nullptr : r.records.front().get();
}

connection_record* registry_listening() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.listening;
}

void registry_set_listening(connection_record* c) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.listening = c;
}

int registry_shut_down(const std::function<bool(const connection_record&)>& which) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    int cut = 0;
    for (const auto& c : r.records) {
        if (c.get() == r.listening || c->wire.socket < 0 || c->wire.cut.load() || !which(*c)) continue;
        c->wire.cut.store(true);
        plat::net::shutdown(c->wire.socket);
        ++cut;
    }
    return cut;
}

int registry_count(const std::function<bool(const connection_record&)>& which) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return int(std::count_if(r.records.begin(), r.records.end(),
                             [&](const auto& c) { return c.get() != r.listening && which(*c); }));
}

bool registry_start_thread(std::function<void()> body) {
    Registry& r = registry();
    std::unique_lock lock(r.threads_mutex);
    r.join_finished();
    if (const std::shared_ptr<Worker> parked = r.take_parked()) {
        parked->job = std::move(body);
        ++r.running;
        // Woken under the lock, the worker would run at once on a busy
        // processor only to block again on the lock still held here: two
        // more switches per connection.
        lock.unlock();
        parked->wake.notify_one();
        return true;
    }
    Worker& w = *r.workers.emplace_back(std::make_shared<Worker>());
    w.job = std::move(body);
    try {
        w.thread = std::thread([&r, &w] { r.serve(w); });
    } catch (const std::system_error&) {
        r.workers.pop_back();
        return false;
    }
    ++r.running;
    return true;
}

bool registry_join_threads(int seconds) {
    Registry& r = registry();
    std::unique_lock lock(r.threads_mutex);
    const bool all = r.threads_cv.wait_for(lock, std::chrono::seconds(seconds), [&r] { return r.running == 0; });
    // The parked ones end at once: they are woken without a job.
    while (const std::shared_ptr<Worker> w = r.take_parked()) {
        w->ending = true;
        w->wake.notify_one();
    }
    r.threads_cv.wait(lock, [&r] {
        return std::none_of(r.workers.begin(), r.workers.end(), [](const auto& w) { return w->ending && !w->finished; });
    });
    r.join_finished();
    return all;
}

int registry_parked_threads() {
    Registry& r = registry();
    std::lock_guard lock(r.threads_mutex);
    return r.parked;
}

void registry_close_socket(connection_record* c) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    plat::net::close(c->wire.socket);
    c->wire.socket = -1;
}

connection_record* sock_new_conn(int socket) {
    if (socket < 0) return nullptr;
    std::unique_ptr<connection_record> c(new (std::nothrow) connection_record);
    if (!c) {
        log_error(int(plat::ERR_NOT_ENOUGH_MEMORY), 543);
        return nullptr;
    }
    if (socket == 0) {
        int s = plat::net::open_stream(plat::net::family::ipv4, true);
        if (s < 0) {
            log_error(int(plat::win32_from_errno(errno)), 544);
            return nullptr;
        }
        c->wire.socket = s;
    } else {
        c->wire.socket = socket;
        c->wire.blocking = true;
    }
    c->wire.hooks = &kWireHooks;
    return registry_add(std::move(c));
}

void sock_free_conn(connection_record* c, sock_close_routine close_routine) {
    std::unique_ptr<connection_record> owned = c ? registry_take(c) : nullptr;
    if (!owned) return;
    if (owned->wire.socket >= 0) close_routine(owned->wire.socket);
}

void sock_release(connection_record* c) { sock_free_conn(c, sock_close_linger); }
void sock_release_nolinger(connection_record* c) { sock_free_conn(c, sock_close_nolinger); }
