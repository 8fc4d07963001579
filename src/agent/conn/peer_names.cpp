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

namespace {

using clock_type = std::chrono::steady_clock;

// What each entry's name gave when last looked up: the accept loop and the
// hellos read it; only the rounds renew it.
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

// One look-up on a thread of its own (its fields under the board's lock).
struct lookup {
    bool done = false;
    std::optional<plat::net::ipv4> address;
};

struct host_name_entry {
    std::size_t entry;
    std::string host;
    std::shared_ptr<lookup> pending;  // under way, or ended and not yet taken
};

// The state that the thread of the rounds, the hellos that wait for a round
// and the look-up threads share; a look-up thread may outlive a round and
// the thread of the rounds itself, so each holds the board. Everything here
// is guarded by the mutex.
struct board {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<host_name_entry> names;
    bool stop = false;
    bool soon = false;
    bool in_round = false;
    uint64_t rounds_ended = 0;
    std::optional<clock_type::time_point> ended_at;

    // A round ended less than a second ago: the next waits.
    bool paced(clock_type::time_point now) const { return ended_at && now - *ended_at < std::chrono::seconds(1); }

    // The names to look up; answers kept for other names are dropped.
    void set_names(const name_list& list) {
        const bool same = std::equal(list.begin(), list.end(), names.begin(), names.end(),
                                     [](const auto& l, const host_name_entry& n) {
                                         return l.first == n.entry && l.second == n.host;
                                     });
        if (same) return;
        names.clear();
        for (const auto& [entry, host] : list) names.push_back(host_name_entry{entry, host, nullptr});
        table().clear();
    }
};

// The answers that came (under the board's lock).
void take_answers(board& b) {
    for (host_name_entry& n : b.names)
        if (n.pending && n.pending->done) {
            table().set(n.entry, n.pending->address);
            n.pending.reset();
        }
}

// Looks every name up, each on a thread of its own, and waits for them
// within the bound; a look-up still under way from an earlier round is not
// started again. Called and returns with the board's lock held.
void round(const std::shared_ptr<board>& b, std::unique_lock<std::mutex>& lock) {
    b->in_round = true;
    take_answers(*b);
    for (host_name_entry& n : b->names) {
        if (n.pending) continue;
        auto l = std::make_shared<lookup>();
        try {
            std::thread([b, l, host = n.host] {
                auto address = plat::net::resolve_ipv4(host);
                std::lock_guard done(b->mutex);
                l->address = address;
                l->done = true;
                b->changed.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            continue;  // no thread now: the next round tries again
        }
        n.pending = std::move(l);
    }
    b->changed.wait_until(lock, clock_type::now() + std::chrono::seconds(PEER_NAME_LOOKUP_SECONDS), [&] {
        return b->stop || std::all_of(b->names.begin(), b->names.end(),
                                      [](const host_name_entry& n) { return !n.pending || n.pending->done; });
    });
    take_answers(*b);
    b->in_round = false;
    b->ended_at = clock_type::now();
    ++b->rounds_ended;
    b->changed.notify_all();
}

// The thread of the rounds.
void run(const std::shared_ptr<board>& b) {
    std::unique_lock lock(b->mutex);
    while (!b->stop) {
        b->soon = false;
        round(b, lock);
        const auto ended = *b->ended_at;
        b->changed.wait_until(lock, ended + std::chrono::seconds(PEER_NAMES_REFRESH_SECONDS),
                              [&] { return b->stop || b->soon; });
        // However many ask (a host that keeps its bound full, a stream of
        // refused hellos), a round a second at most.
        b->changed.wait_until(lock, ended + std::chrono::seconds(1), [&] { return b->stop; });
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
            // No thread: the hellos that need a round make it (await).
        }
    }
    void soon() {
        const std::shared_ptr<board> b = current();
        {
            std::lock_guard lock(b->mutex);
            b->soon = true;
        }
        b->changed.notify_all();
    }
    void await() {
        bool threaded = false;
        const std::shared_ptr<board> b = current(&threaded);
        std::unique_lock lock(b->mutex);
        if (b->stop) return;
        const auto now = clock_type::now();
        if (threaded) {
            b->soon = true;
            b->changed.notify_all();
        }
        if (!b->in_round && b->paced(now)) return;
        if (threaded || b->in_round) {
            const uint64_t seen = b->rounds_ended;
            b->changed.wait_until(lock, now + std::chrono::seconds(PEER_NAME_LOOKUP_SECONDS),
                                  [&] { return b->stop || b->rounds_ended != seen; });
            return;
        }
        b->set_names(names_of_config());
        round(b, lock);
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
    std::shared_ptr<board> current(bool* threaded = nullptr) {
        std::lock_guard lock(mutex_);
        if (threaded) *threaded = thread_.joinable();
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

void peer_names_refresh_soon() { rounds().soon(); }

void peer_names_await() { rounds().await(); }

void peer_names_stop() { rounds().stop(); }
