#include "agent/conn/peer_names.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/config_peers.h"

namespace {

using clock_type = std::chrono::steady_clock;

// What each entry's name gave when last looked up: the accept loop reads it;
// the rounds and the hellos' own checks renew it.
class name_table {
public:
    void set(std::size_t entry, std::optional<plat::net::ipv4> address) {
        std::lock_guard lock(mutex_);
        if (entry < addresses_.size()) addresses_[entry] = address;
    }
    bool holds(plat::net::ipv4 address) const {
        std::lock_guard lock(mutex_);
        return std::any_of(addresses_.begin(), addresses_.end(),
                           [address](const std::optional<plat::net::ipv4>& a) { return a == address; });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        addresses_.fill(std::nullopt);
    }

private:
    mutable std::mutex mutex_;
    std::array<std::optional<plat::net::ipv4>, 100> addresses_{};
};

name_table& table() {
    static name_table t;
    return t;
}

// The state the rounds share with their look-up threads, which may outlive
// a round and the thread of the rounds itself: everything here is guarded
// by the mutex.
struct board {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool soon = false;
};

// One look-up on a thread of its own.
struct lookup {
    lookup(std::size_t e, std::string h) : entry(e), host(std::move(h)) {}
    const std::size_t entry;
    const std::string host;
    bool done = false;
    std::optional<plat::net::ipv4> address;
};

class refresher {
public:
    void start(std::vector<std::pair<std::size_t, std::string>> names) {
        stop();
        std::lock_guard lock(mutex_);
        board_ = std::make_shared<board>();
        names_ = std::move(names);
        lookups_.assign(names_.size(), nullptr);
        thread_ = std::thread([this] { run(); });
    }
    void soon() {
        std::lock_guard lock(mutex_);
        if (!board_) return;
        {
            std::lock_guard b(board_->mutex);
            board_->soon = true;
        }
        board_->changed.notify_all();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        {
            std::lock_guard b(board_->mutex);
            board_->stop = true;
        }
        board_->changed.notify_all();
        thread_.join();
        board_.reset();
    }

private:
    void run() {
        const std::shared_ptr<board> b = board_;
        std::unique_lock lock(b->mutex);
        while (!b->stop) {
            b->soon = false;
            round(b, lock);
            const auto ended = clock_type::now();
            b->changed.wait_until(lock, ended + std::chrono::seconds(PEER_NAMES_REFRESH_SECONDS),
                                  [&] { return b->stop || b->soon; });
            // A host that keeps asking (a bound kept full) gets a round a
            // second at most.
            b->changed.wait_until(lock, ended + std::chrono::seconds(1), [&] { return b->stop; });
        }
    }

    // Looks every name up, each on a thread of its own, and waits for them
    // within the bound; a look-up still under way from an earlier round is
    // not started again.
    void round(const std::shared_ptr<board>& b, std::unique_lock<std::mutex>& lock) {
        take_answers();
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (lookups_[i] && !lookups_[i]->done) continue;
            auto l = std::make_shared<lookup>(names_[i].first, names_[i].second);
            try {
                std::thread([b, l] {
                    auto address = plat::net::resolve_ipv4(l->host);
                    std::lock_guard done(b->mutex);
                    l->address = address;
                    l->done = true;
                    b->changed.notify_all();
                }).detach();
            } catch (const std::system_error&) {
                continue;  // no thread now: the next round tries again
            }
            lookups_[i] = std::move(l);
        }
        b->changed.wait_until(lock, clock_type::now() + std::chrono::seconds(PEER_NAME_LOOKUP_SECONDS), [&] {
            return b->stop || std::all_of(lookups_.begin(), lookups_.end(),
                                          [](const std::shared_ptr<lookup>& l) { return !l || l->done; });
        });
        take_answers();
    }

    // The answers that came (under the board's lock).
    void take_answers() {
        for (std::shared_ptr<lookup>& l : lookups_)
            if (l && l->done) {
                table().set(l->entry, l->address);
                l.reset();
            }
    }

    std::mutex mutex_;  // start, stop and soon against each other
    std::shared_ptr<board> board_;
    std::vector<std::pair<std::size_t, std::string>> names_;
    std::vector<std::shared_ptr<lookup>> lookups_;  // the thread's own
    std::thread thread_;
};

// Never destroyed: a process that ends without the exit path (a service's
// _exit) never meets a thread still to be joined.
refresher& rounds() {
    static refresher* r = new refresher;
    return *r;
}

}  // namespace

void peer_names_set(std::size_t entry, std::optional<plat::net::ipv4> address) { table().set(entry, address); }

bool peer_names_hold(plat::net::ipv4 address) { return table().holds(address); }

void peer_names_start() {
    table().clear();
    const config_record* cfg = config_get();
    if (!cfg) return;
    std::vector<std::pair<std::size_t, std::string>> names;
    for (std::size_t i = 0; i < cfg->AllowedPeer.size(); ++i)
        if (!cfg->AllowedPeer[i].empty() && allowed_peer_form(cfg->AllowedPeer[i]) == peer_entry_form::host_name)
            names.emplace_back(i, cfg->AllowedPeer[i]);
    if (!names.empty()) rounds().start(std::move(names));
}

void peer_names_refresh_soon() { rounds().soon(); }

void peer_names_stop() { rounds().stop(); }
