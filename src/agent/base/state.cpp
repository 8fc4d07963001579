/*
 * Makes the one agent_state and its config_record under a mutex, and counts stop requests from
 * outside so that one asked before the record exists still takes effect when it is made. Creation,
 * destruction and outside stop requests share that mutex, so a request sees either the whole
 * record or none.
 */
#include "agent/base/state.h"

#include <cerrno>
#include <new>
#include <time.h>
#include <unistd.h>

#include "agent/base/config_record.h"
#include "platform/error.h"
#include "platform/net.h"
#include "toollib/toollib.h"

namespace {
std::mutex g_create_mutex;  // create and destroy
std::atomic<agent_state*> g_state{nullptr};
std::atomic<config_record*> g_config{nullptr};
// Stops asked from outside (agent_request_stop), for this process's life.
std::atomic<int> g_stop_requests{0};
}  // namespace

agent_state* agent_state_create() {
    std::lock_guard lock(g_create_mutex);
    // Later calls return the existing record, and an existing config_record is kept.
    if (agent_state* s = g_state.load()) return s;
    auto* s = new (std::nothrow) agent_state;
    if (!s) {
        plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!g_config.load()) {
        auto* cfg = new (std::nothrow) config_record{};
        if (!cfg) {
            delete s;
            plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        g_config.store(cfg);
    }
    s->stop_wake = plat::net::wake_open();
    g_state.store(s);
    // Two or more earlier requests mean a stop was asked again while one was under way, so
    // connections are cut at once.
    if (const int asked = g_stop_requests.load(); asked > 0) {
        if (asked > 1) s->cut_now = true;
        s->stop_asked = true;
        s->set(AS_STOP);
    }
    // From here on every counted block of the agent is counted in the record.
    counted_use_counter(&s->allocated_bytes, true);
    return s;
}

void agent_state::set(uint32_t flag) {
    flags.fetch_or(flag);
    // Only AS_STOP wakes the accept loop; other flags are just stored.
    if ((flag & AS_STOP) && stop_wake >= 0) plat::net::wake_signal(stop_wake);
}

agent_state* agent_state_get() { return g_state.load(); }

bool agent_request_stop(void (*tell)(bool cut)) {
    std::lock_guard lock(g_create_mutex);
    const int asked = g_stop_requests.fetch_add(1) + 1;
    agent_state* s = g_state.load();
    // A first request cuts nothing unless AS_STOP is already set, by a peer or otherwise.
    const bool cut = asked > 1 || (s && s->has(AS_STOP));
    if (tell) tell(cut);
    if (s) {
        if (cut) s->cut_now = true;
        s->stop_asked = true;
        s->set(AS_STOP);
    }
    return cut;
}

bool agent_peer_stop_cuts(agent_state* s, int32_t code, void (*tell)(int32_t code)) {
    if (!s) return false;
    // The exchange marks the stop as asked either way; only a second asked stop while AS_STOP
    // still holds returns true, so a first peer request returns false and the caller stops
    // normally.
    const bool again = s->stop_asked.exchange(true) && s->has(AS_STOP);
    if (!again) return false;
    if (tell) tell(code);
    s->cut_now = true;
    s->set(AS_STOP);
    return true;
}

config_record* config_get() { return g_config.load(); }

void agent_state_destroy() {
    std::lock_guard lock(g_create_mutex);
    agent_state* s = g_state.exchange(nullptr);
    if (s) {
        // The counter given to counted_use_counter lives in the record, so it is taken back before
        // the record is freed.
        counted_use_counter(nullptr, false);
        plat::net::close(s->stop_wake);
    }
    delete s;
    delete g_config.exchange(nullptr);
}
