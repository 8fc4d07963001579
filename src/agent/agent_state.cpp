/*
 * Keeps one process-wide agent state and configuration record, created and destroyed under a mutex
 * and published through atomics so that readers need no lock. It also gives wall-clock stamps with
 * millisecond precision and a stack of saved working directories that push and pop change under
 * their own mutex.
 */
#include "agent/agent_state.h"

#include <cerrno>
#include <new>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "agent/config.h"
#include "platform/error.h"
#include "platform/path.h"
#include "toollib/toollib.h"

namespace {
std::mutex g_create_mutex;  // create and destroy
std::atomic<agent_state*> g_state{nullptr};
std::atomic<config_record*> g_config{nullptr};
std::mutex g_dir_mutex;  // the saved-directory stack
}  // namespace

agent_state* agent_state_create() {
    std::lock_guard lock(g_create_mutex);
    // A second create returns the state already published and allocates nothing.
    if (agent_state* s = g_state.load()) return s;
    auto* s = new (std::nothrow) agent_state;
    if (!s) {
        plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A configuration record already present is kept; only a missing one is made.
    if (!g_config.load()) {
        auto* cfg = new (std::nothrow) config_record{};
        if (!cfg) {
            // The new state is freed so that a failed create publishes nothing.
            delete s;
            plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        g_config.store(cfg);
    }
    // The state is published only after the configuration exists, so any caller that sees a state
    // also finds a configuration.
    g_state.store(s);
    // From here on every counted block of the agent is counted in the record.
    counted_use_counter(&s->allocated_bytes, true);
    return s;
}

agent_state* agent_state_get() { return g_state.load(); }

config_record* config_get() { return g_config.load(); }

void agent_state_destroy() {
    std::lock_guard lock(g_create_mutex);
    agent_state* s = g_state.exchange(nullptr);
    // The counter is detached before the record holding it is deleted.
    if (s) counted_use_counter(nullptr, false);
    delete s;
    delete g_config.exchange(nullptr);
}

elapsed_stamp mp_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are cut to whole milliseconds (0 to 999), e.g. 123456789 ns gives 123.
    return elapsed_stamp{int64_t(ts.tv_sec), uint16_t(ts.tv_nsec / 1000000)};
}

double mp_elapsed(const elapsed_stamp& since) {
    elapsed_stamp now = mp_time_now();
    // For example, since = 10 s 900 ms and now = 12 s 50 ms gives 12.05 - 10.9 = 1.15 seconds.
    return (double(now.seconds) + now.millis / 1000.0) - (double(since.seconds) + since.millis / 1000.0);
}

int mp_push_dir(const char* dir) {
    agent_state* s = agent_state_get();
    if (!s) return -1;
    std::lock_guard lock(g_dir_mutex);
    char* cwd = getcwd(nullptr, 0);  // any length
    if (!cwd) {
        plat::set_last_error_from_errno();
        return -1;
    }
    std::string saved(cwd);
    free(cwd);
    // A null dir saves the current directory without changing it.
    if (dir) {
        auto native = plat::native_target(dir);
        if (!native) return -1;
        if (chdir(native->c_str()) != 0) {
            plat::set_last_error_from_errno();
            return -1;
        }
    }
    // The directory is pushed only after any chdir succeeds, so a failure leaves the stack as it
    // was.
    s->dir_stack.push_back(std::move(saved));
    return 0;
}

int mp_pop_dir() {
    agent_state* s = agent_state_get();
    if (!s) return -1;
    std::lock_guard lock(g_dir_mutex);
    if (s->dir_stack.empty()) return -1;
    std::string dir = std::move(s->dir_stack.back());
    s->dir_stack.pop_back();
    // The entry is already off the stack, even if this chdir fails.
    if (chdir(dir.c_str()) != 0) {
        plat::set_last_error_from_errno();
        return -1;
    }
    return 0;
}

int mp_net_cleanup(int) { return 0; }

int mp_failed_op_hook(long) { return 0; }
