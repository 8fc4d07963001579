#include "agent/conn/peer_names.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/config_peers.h"
#include "platform/env.h"

namespace {

using clock_type = std::chrono::steady_clock;

// What each entry's name gave when last looked up: the accept loop and the
// hellos read it; only the look-ups renew it.
class name_table {
public:
    void set(std::size_t entry, std::optional<plat::net::ipv4> address) {
        std::lock_guard lock(mutex_);
        if (entry < names_.size()) names_[entry] = peer_name{true, address};
    }
    peer_name get(std::size_t entry) const {
        std::lock_guard lock(mutex_);
        return entry < names_.size() ? names_[entry] : peer_name{};
    }
    bool holds(plat::net::ipv4 address) const {
        std::lock_guard lock(mutex_);
        return std::any_of(names_.begin(), names_.end(),
                           [address](const peer_name& n) { return n.address == address; });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        names_.fill(peer_name{});
    }

private:
    mutable std::mutex mutex_;
    std::array<peer_name, 100> names_{};
};

name_table& table() {
    static name_table t;
    return t;
}

using name_list = std::vector<std::pair<std::size_t, std::string>>;

// The configuration's host-name entries. Values of any other form are never
// looked up: a number would admit a peer that the entry does not show, and a
// value that is neither (one holding a NUL among them) matches no peer.
name_list names_of_config() {
    name_list names;
    const config_record* cfg = config_get();
    if (!cfg) return names;
    for (std::size_t i = 0; i < cfg->AllowedPeer.size(); ++i)
        if (!cfg->AllowedPeer[i].empty() && allowed_peer_form(cfg->AllowedPeer[i]) == peer_entry_form::host_name)
            names.emplace_back(i, cfg->AllowedPeer[i]);
    return names;
}

struct host_name_entry {
    std::size_t entry;
    std::string host;
    uint64_t pending = 0;  // the look-up under way (0: none)
    uint64_t started = 0;  // the last look-up started for it (0: none yet)
};

// The most look-ups that may be under way at once: KVE_PEER_LOOKUP_THREADS,
// a test's stand-in for a machine that has only so many threads to spare (a
// look-up beyond it goes as one whose thread could not be made); unset or
// not a number of 1 or more, no bound but the system's.
std::size_t lookup_threads_most() {
    const auto text = plat::env_get("KVE_PEER_LOOKUP_THREADS");
    if (!text || text->empty() || text->size() > 6 || text->find_first_not_of("0123456789") != std::string::npos)
        return SIZE_MAX;
    const std::size_t most = std::stoul(*text);
    return most ? most : SIZE_MAX;
}

// The state that the thread of the rounds, the hellos that wait for a round
// and the look-up threads share; a look-up thread may outlive a round and
// the thread of the rounds itself, so each holds the board. Everything here
// is guarded by the mutex.
//
// A round starts a look-up of every name that has none under way, each on a
// thread of its own, and ends once they have all ended or the look-up bound
// has passed. Each answer goes into the table the moment it comes,
// so that a name that answers at once is known at once, whatever the others
// do. A round asked for while one is under way starts the look-ups of the
// names whose look-ups have ended (a server's name that has moved) and ends
// with it. Rounds start a second apart at most, however many ask.
//
// A round starts its look-ups in turn, the name started longest ago first
// (one never started before all), so that where a thread cannot be made
// (a machine with few to spare), the names it skips are the first that the
// next round tries: were each round to begin again with the first entry, the
// names early in the list would take every free thread at every round and a
// server named late in it would never be looked up. A round that skipped a
// name asks for the next round itself.
struct board {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<host_name_entry> names;
    bool stop = false;
    bool soon = false;
    bool in_round = false;
    uint64_t rounds_ended = 0;
    uint64_t lookups = 0;
    std::size_t under_way = 0;  // look-up threads not yet ended, of every name
    const std::size_t most_under_way = lookup_threads_most();
    clock_type::time_point deadline{};  // of the round under way
    std::optional<clock_type::time_point> started_at;
    std::optional<clock_type::time_point> ended_at;

    // A round ended less than a second ago: its answers are fresh.
    bool fresh(clock_type::time_point now) const {
        return !in_round && ended_at && now - *ended_at < std::chrono::seconds(1);
    }
    // A round may start now: none started within the last second.
    bool may_start(clock_type::time_point now) const {
        return !started_at || now - *started_at >= std::chrono::seconds(1);
    }

    // The names to look up; answers kept for other names are dropped, and
    // look-ups still under way for them are no longer taken.
    void set_names(const name_list& list) {
        const bool same = std::equal(list.begin(), list.end(), names.begin(), names.end(),
                                     [](const auto& l, const host_name_entry& n) {
                                         return l.first == n.entry && l.second == n.host;
                                     });
        if (same) return;
        names.clear();
        for (const auto& [entry, host] : list) names.push_back(host_name_entry{entry, host});
        table().clear();
    }

    void start_round(const std::shared_ptr<board>& self, clock_type::time_point now) {
        std::vector<host_name_entry*> turn;
        for (host_name_entry& n : names)
            if (!n.pending) turn.push_back(&n);
        std::stable_sort(turn.begin(), turn.end(),
                         [](const host_name_entry* a, const host_name_entry* b) { return a->started < b->started; });
        for (host_name_entry* n : turn)
            if (!start_lookup(self, *n)) soon = true;  // no thread now: the next round starts with it
        started_at = now;
        if (!in_round) deadline = now + std::chrono::seconds(PEER_NAME_LOOKUP_SECONDS);
        in_round = true;
    }

    // Starts a look-up of n on a thread of its own; false when no thread
    // could be made for it.
    bool start_lookup(const std::shared_ptr<board>& self, host_name_entry& n) {
        if (under_way >= most_under_way) return false;
        const uint64_t id = ++lookups;
        try {
            std::thread([self, id, host = n.host] {
                auto address = plat::net::resolve_ipv4(host);
                std::lock_guard lock(self->mutex);
                --self->under_way;
                self->answered(id, address);
            }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        ++under_way;  // the thread counts itself down under the mutex, which is held here
        n.pending = id;
        n.started = id;
        return true;
    }

    // A look-up ended: its answer goes into the table at once, unless the
    // rounds were stopped or its name is no longer looked up.
    void answered(uint64_t id, std::optional<plat::net::ipv4> address) {
        const auto n =
            std::find_if(names.begin(), names.end(), [id](const host_name_entry& e) { return e.pending == id; });
        if (n == names.end()) return;
        n->pending = 0;
        if (!stop) table().set(n->entry, address);
        changed.notify_all();
    }

    // Ends the round under way once all its look-ups ended or its bound
    // passed; a look-up that takes longer goes on alone, its name keeping its
    // last address until it answers.
    void settle(clock_type::time_point now) {
        if (!in_round) return;
        const bool all = std::none_of(names.begin(), names.end(), [](const host_name_entry& n) { return n.pending; });
        if (!all && now < deadline) return;
        in_round = false;
        ended_at = now;
        ++rounds_ended;
        changed.notify_all();
    }
};

// The thread of the rounds: one at once, then one at least every
// PEER_NAMES_REFRESH_SECONDS, and one when asked, a second apart at most.
void run(const std::shared_ptr<board>& b) {
    std::unique_lock lock(b->mutex);
    while (!b->stop) {
        const auto now = clock_type::now();
        b->settle(now);
        const bool due = !b->started_at || now - *b->started_at >= std::chrono::seconds(PEER_NAMES_REFRESH_SECONDS);
        if ((due || b->soon) && b->may_start(now)) {
            b->soon = false;
            b->start_round(b, now);
            continue;
        }
        // Until the next thing to do; an answer, a request or a stop wakes it.
        auto until = *b->started_at + std::chrono::seconds(b->soon ? 1 : PEER_NAMES_REFRESH_SECONDS);
        if (b->in_round) until = std::min(until, b->deadline);
        b->changed.wait_until(lock, until);
    }
}

class refresher {
public:
    void start(const name_list& names) {
        stop();
        std::lock_guard lock(mutex_);
        table().clear();
        board_ = std::make_shared<board>();
        if (names.empty()) return;
        board_->set_names(names);
        try {
            thread_ = std::thread([b = board_] { run(b); });
        } catch (const std::system_error&) {
            // No thread: the hellos that need a round make it (ask).
        }
    }
    // Asks for a round; with an address, waits as peer_names_await says.
    // Without the thread the caller starts the round and, waiting, ends it.
    void ask(std::optional<plat::net::ipv4> awaited) {
        bool threaded = false;
        const std::shared_ptr<board> b = current(&threaded);
        std::unique_lock lock(b->mutex);
        if (b->stop) return;
        const auto now = clock_type::now();
        if (!threaded) {
            b->set_names(names_of_config());
            b->settle(now);
            if (b->fresh(now)) return;
            if (b->may_start(now)) b->start_round(b, now);
        } else {
            b->soon = true;
            b->changed.notify_all();
            if (b->fresh(now)) return;
        }
        if (!awaited) return;
        const uint64_t seen = b->rounds_ended;
        const auto bound = now + std::chrono::seconds(PEER_NAME_LOOKUP_SECONDS);
        auto done = [&] { return b->stop || b->rounds_ended != seen || table().holds(*awaited); };
        while (!done()) {
            if (!threaded) b->settle(clock_type::now());
            if (done() || clock_type::now() >= bound) return;
            b->changed.wait_until(lock, threaded || !b->in_round ? bound : std::min(bound, b->deadline));
        }
    }
    void stop() {
        std::lock_guard lock(mutex_);
        {
            std::lock_guard b(board_->mutex);
            board_->stop = true;
        }
        board_->changed.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::shared_ptr<board> current(bool* threaded) {
        std::lock_guard lock(mutex_);
        *threaded = thread_.joinable();
        return board_;
    }

    std::mutex mutex_;  // start, stop and the board's replacement against each other
    std::shared_ptr<board> board_ = std::make_shared<board>();
    std::thread thread_;
};

// Never destroyed: a process that ends without the exit path (a service's
// _exit) never meets a thread still to be joined.
refresher& rounds() {
    static refresher* r = new refresher;
    return *r;
}

}  // namespace

peer_name peer_names_get(std::size_t entry) { return table().get(entry); }

bool peer_names_hold(plat::net::ipv4 address) { return table().holds(address); }

void peer_names_start() { rounds().start(names_of_config()); }

void peer_names_refresh_soon() { rounds().ask(std::nullopt); }

void peer_names_await(plat::net::ipv4 address) { rounds().ask(address); }

void peer_names_stop() { rounds().stop(); }
