#include "platform/folder_batch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/path.h"
#include "platform/posix/folder_names.h"

namespace plat {

namespace {

std::atomic<uint64_t> g_batches{0};

int64_t now_ms() {
    // The coarse clock is read without a system call; a tick's precision is
    // enough to bound a batch's age.
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What changes a folder's names.
constexpr uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The watches of the whole process: the user's watches serve every program
// the user runs, so an eighth of them at most.
std::size_t watch_budget() {
    static const std::size_t budget = [] {
        unsigned long allowed = 8192;  // what older kernels allow
        if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
            if (std::fscanf(f, "%lu", &allowed) != 1) allowed = 8192;
            std::fclose(f);
        }
        return std::clamp<std::size_t>(allowed / 8, 64, 65536);
    }();
    return budget;
}

// Whether the kept names of a folder trusted as f.stamp still are its
// names: then they take its status now (true), else they are forgotten
// where they may be stale. own_only: every change to the folder's names
// since they were trusted was noted as this process's own; now: the
// folder's status, taken before those changes were read (nullptr: none).
bool settle(const HeldFolder& f, bool own_only, bool watched, const struct stat* now) {
    if (own_only && now) return detail::folder_restamp(f.stamp, now);
    // Unwatched and unchanged, the folder's status tells at its next look-up.
    if (f.changed || watched) detail::folder_forget(f.stamp.st_dev, f.stamp.st_ino);
    return false;
}

}  // namespace

// The process's inotify instance, shared by every FolderBatch: made when
// first needed (again at most once a second while none can be had) and
// never closed, and for each of its watch descriptors the batches that
// watch that folder. Everything here, and what the batches keep of their
// watches, changes under the lock.
struct FolderBatch::Shared {
    std::mutex lock;
    UniqueFd changes;
    int64_t next_try_ms = 0;
    std::unordered_map<int, std::vector<FolderBatch*>> watchers;
    std::size_t batches_watching = 0;  // batches with a watch

    static Shared& get() {
        // Never destroyed: a batch may still end while the process exits.
        static Shared* shared = new Shared;
        return *shared;
    }

    // The instance, made when missing (under the lock); -1 when none.
    int instance() {
        if (!changes) {
            const int64_t now = now_ms();
            if (now < next_try_ms) return -1;
            changes.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            if (!changes) next_try_ms = now + 1000;
        }
        return changes.get();
    }

    // Reads every change queued so far and hands each to the batches that
    // watch its folder (under the lock).
    void drain() {
        if (!changes || watchers.empty()) return;
        bool all_seen = true;
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(changes.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN) all_seen = false;
                break;
            }
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) all_seen = false;
                auto it = watchers.find(e->wd);
                // A watch removed since: no batch asks about it any more.
                if (it == watchers.end()) continue;
                const std::string_view name(e->name, e->len ? ::strnlen(e->name, e->len) : 0);
                for (FolderBatch* b : it->second) b->take_change(e->mask, e->wd, name);
                if (e->mask & IN_IGNORED) {
                    // The kernel dropped the watch (its folder went): the
                    // batches watching it have been told; no one removes it.
                    for (FolderBatch* b : it->second) b->by_wd_.erase(e->wd);
                    watchers.erase(it);
                }
            }
            // Room left for the largest event: the queue was read to its end.
            if (std::size_t(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) break;
        }
        // Changes were missed: any folder's names may be stale.
        if (!all_seen)
            for (auto& [wd, batches] : watchers)
                for (FolderBatch* b : batches) b->mark_foreign(wd);
    }
};

std::size_t FolderBatch::process_watches() {
    Shared& s = Shared::get();
    std::lock_guard hold(s.lock);
    return s.watchers.size();
}

FolderBatch::FolderBatch() : owner_(++g_batches), round_(++g_batches) {}

FolderBatch::~FolderBatch() {
    end();
    unwatch_all();
}

bool FolderBatch::enter(HeldFolder& f) {
    const bool open = f.batch != 0 && f.round == round_;
    if (open && f.entry == entry_) return f.placed_in == f.batch;
    const int64_t now = now_ms();
    if (open && ++f.entries <= kBatchEntries) {
        f.entry = entry_;
        // Names trusted longer ago than kBatchMillis are confirmed first:
        // the batch goes on while nothing but its own entries changed them.
        if (now - f.confirmed_ms < kBatchMillis || confirm(f, now)) return f.placed_in == f.batch;
    }
    // The folder's batch, full or old, ends; its next begins.
    bool current = false;
    struct stat st;
    std::shared_ptr<HeldFolder> listed = end_of(f, current, st);
    if (!listed)
        if (Watch* w = watch_of(f)) take_foreign(*w);
    f.batch = ++g_batches;
    f.round = round_;
    f.entries = 1;
    f.entry = entry_;
    f.confirmed_ms = now;
    if (listed && current) {
        // Its names were found current just now, as of st: they stand at
        // the start of this batch too.
        f.trusted_in = f.batch;
        f.stamp = st;
        list(listed);
        if (Watch* w = watch_of(f)) w->used = true;
    }
    return false;
}

void FolderBatch::note_placed(HeldFolder& folder) {
    enter(folder);
    folder.placed_in = folder.batch;
}

std::shared_ptr<HeldFolder> FolderBatch::end_of(HeldFolder& f, bool& current, struct stat& now) {
    current = false;
    if (f.listed_at >= listed_.size() || listed_[f.listed_at].get() != &f) return nullptr;
    std::shared_ptr<HeldFolder> held = std::move(listed_[f.listed_at]);
    if (f.listed_at + 1 != listed_.size()) {
        listed_[f.listed_at] = std::move(listed_.back());
        listed_[f.listed_at]->listed_at = f.listed_at;
    }
    listed_.pop_back();
    f.listed_at = SIZE_MAX;
    // The folder's status first, then what changed its names up to then.
    const bool have_status = ::fstat(f.fd.get(), &now) == 0;
    read_changes();
    Watch* w = watch_of(f);
    const bool foreign = w && take_foreign(*w);
    current = settle(f, w && !foreign, w != nullptr, have_status ? &now : nullptr);
    f.changed = false;
    return held;
}

void FolderBatch::end() {
    // Each folder's status first, then what changed names up to then.
    std::vector<std::shared_ptr<HeldFolder>> listed = std::move(listed_);
    listed_.clear();
    std::vector<struct stat> now(listed.size());
    std::vector<bool> ok(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) ok[i] = ::fstat(listed[i]->fd.get(), &now[i]) == 0;
    read_changes();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        HeldFolder& f = *listed[i];
        Watch* w = watch_of(f);
        const bool foreign = w && take_foreign(*w);
        settle(f, w && !foreign, w != nullptr, ok[i] ? &now[i] : nullptr);
        f.changed = false;
        f.listed_at = SIZE_MAX;
    }
    // A folder only looked into earlier may have changed within the tick of
    // its status.
    settle_all();
    round_ = ++g_batches;
}

void FolderBatch::release(HeldFolder& folder) {
    bool current;
    struct stat st;
    end_of(folder, current, st);
    folder.round = 0;
    if (watch_of(folder)) unwatch(folder.watch_slot);
    folder.watch = -1;
}

void FolderBatch::release_all() {
    end();
    // The instance stays for the next batch; the held folders' watches go,
    // and those made later are another owner's.
    unwatch_all();
    owner_ = ++g_batches;
}

void FolderBatch::list(const std::shared_ptr<HeldFolder>& folder) {
    if (folder->listed_at < listed_.size() && listed_[folder->listed_at] == folder) return;
    folder->listed_at = listed_.size();
    listed_.push_back(folder);
}

void FolderBatch::note_changed(const std::shared_ptr<HeldFolder>& folder) {
    folder->changed = true;
    list(folder);
}

void FolderBatch::note_trusted(const std::shared_ptr<HeldFolder>& folder) { list(folder); }

bool FolderBatch::take_foreign(Watch& w) {
    bool foreign;
    {
        Shared& s = Shared::get();
        std::lock_guard hold(s.lock);
        foreign = w.foreign;
        w.foreign = false;
    }
    if (foreign) detail::folder_forget(w.dev, w.ino);
    return foreign;
}

void FolderBatch::settle_all() {
    std::vector<std::pair<dev_t, ino_t>> changed;
    {
        Shared& s = Shared::get();
        std::lock_guard hold(s.lock);
        for (Watch& w : watches_) {
            if (w.foreign) changed.emplace_back(w.dev, w.ino);
            w.foreign = false;
        }
    }
    for (const auto& [dev, ino] : changed) detail::folder_forget(dev, ino);
}

void FolderBatch::mark_foreign(int wd) {
    if (auto it = by_wd_.find(wd); it != by_wd_.end()) watches_[it->second].foreign = true;
}

void FolderBatch::take_change(uint32_t mask, int wd, std::string_view name) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    // The own changes come in the order they were noted, mostly.
    auto mine = [&](const Own& o) { return o.wd == wd && std::string_view(own_names_).substr(o.at, o.size) == name; };
    if (mask & kNameChanges) {
        if (own_seen_ < own_.size() && mine(own_[own_seen_])) {
            ++own_seen_;
            return;
        }
        if (std::any_of(own_.begin(), own_.end(), mine)) return;
    }
    // Another's change (another batch's too), or no change of a name at
    // all (the folder removed, its watch gone): foreign.
    watches_[it->second].foreign = true;
}

FolderBatch::Watch* FolderBatch::watch_of(const HeldFolder& folder) {
    if (folder.watched_by != owner_ || folder.watch < 0 || folder.watch_slot >= watches_.size()) return nullptr;
    Watch& w = watches_[folder.watch_slot];
    // A slot taken by another watch since (descriptors are never reused).
    return w.wd == folder.watch ? &w : nullptr;
}

void FolderBatch::note_own(const HeldFolder& folder, std::string_view name) {
    // One log for every folder: what is noted last is at hand. (A watch
    // gone since only leaves an entry no change matches.)
    if (!watch_of(folder)) return;
    // Read now and then whatever happens: the log stays short.
    if (own_.size() >= 4096) read_changes();
    // Noted before the change is made: whichever batch reads its event
    // finds it here.
    Shared& s = Shared::get();
    std::lock_guard hold(s.lock);
    own_.push_back({folder.watch, uint32_t(own_names_.size()), uint32_t(name.size())});
    own_names_.append(name);
}

void FolderBatch::unwatch_locked(std::size_t slot) {
    Shared& s = Shared::get();
    Watch& w = watches_[slot];
    // A change seen there is not let go with the watch (the caller read
    // the changes queued so far).
    if (w.foreign) detail::folder_forget(w.dev, w.ino);
    if (auto it = s.watchers.find(w.wd); it != s.watchers.end()) {
        std::erase(it->second, this);
        if (it->second.empty()) {
            // The last batch watching the folder: the kernel's watch goes
            // (at once; only closing an instance waits).
            ::inotify_rm_watch(s.changes.get(), w.wd);
            s.watchers.erase(it);
        }
    }
    by_wd_.erase(w.wd);
    w = Watch();
    free_.push_back(slot);
    if (--watching_ == 0) --s.batches_watching;
}

void FolderBatch::unwatch(std::size_t slot) {
    Shared& s = Shared::get();
    std::lock_guard hold(s.lock);
    s.drain();
    unwatch_locked(slot);
}

void FolderBatch::unwatch_all() {
    if (watching_ == 0) return;
    Shared& s = Shared::get();
    {
        std::lock_guard hold(s.lock);
        s.drain();
        for (std::size_t slot = 0; slot < watches_.size(); ++slot)
            if (watches_[slot].wd >= 0) unwatch_locked(slot);
        watches_.clear();
        free_.clear();
        by_wd_.clear();
        hand_ = 0;
        own_.clear();
        own_names_.clear();
        own_seen_ = 0;
    }
}

std::size_t FolderBatch::watch_room() const {
    // An equal share of the process's budget for every batch that watches,
    // never fewer than a few.
    const Shared& s = Shared::get();
    const std::size_t sharing = std::max<std::size_t>(s.batches_watching + (watching_ == 0 ? 1 : 0), 1);
    return std::clamp<std::size_t>(watch_budget() / sharing, 16, kMaxWatches);
}

void FolderBatch::watch(HeldFolder& folder) {
    if (Watch* w = watch_of(folder)) {
        w->used = true;
        return;
    }
    folder.watched_by = owner_;
    folder.watch = -1;
    // The folder's identity, for forgetting its names whenever a change is seen.
    if (folder.ino == 0) {
        struct stat st;
        if (::fstat(folder.fd.get(), &st) != 0) return;
        folder.dev = st.st_dev;
        folder.ino = st.st_ino;
    }
    Shared& s = Shared::get();
    std::lock_guard hold(s.lock);
    const int changes = s.instance();
    if (changes < 0) return;
    // Past its share (or the process's budget), a folder of this batch not
    // used since the hand last came by makes room.
    auto make_room = [&] {
        while (watches_[hand_].wd < 0 || watches_[hand_].used) {
            watches_[hand_].used = false;
            hand_ = (hand_ + 1) % watches_.size();
        }
        s.drain();
        unwatch_locked(hand_);
    };
    if (watching_ >= watch_room()) make_room();
    if (s.watchers.size() >= watch_budget() && watching_ > 0) make_room();
    // The folder is held by an O_PATH descriptor: it is named through /proc.
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder.fd.get());
    const int wd = ::inotify_add_watch(changes, path, kNameChanges | IN_ONLYDIR);
    if (wd < 0) return;
    auto [at, made] = s.watchers.try_emplace(wd);
    if (made && s.watchers.size() > watch_budget()) {
        // A watch of its own for this folder would pass the budget.
        ::inotify_rm_watch(changes, wd);
        s.watchers.erase(at);
        return;
    }
    folder.watch = wd;
    // Two held folders may be one folder, and so one watch.
    if (auto it = by_wd_.find(wd); it != by_wd_.end()) {
        folder.watch_slot = it->second;
        watches_[it->second].used = true;
        return;
    }
    at->second.push_back(this);
    std::size_t slot = watches_.size();
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        watches_.emplace_back();
    }
    Watch& w = watches_[slot];
    w.wd = wd;
    w.used = true;
    w.foreign = false;
    w.dev = folder.dev;
    w.ino = folder.ino;
    by_wd_.emplace(wd, slot);
    folder.watch_slot = slot;
    if (watching_++ == 0) ++s.batches_watching;
}

bool FolderBatch::confirm(HeldFolder& f, int64_t now) {
    // Names not trusted in this batch have nothing to confirm.
    if (f.listed_at >= listed_.size() || listed_[f.listed_at].get() != &f) {
        f.confirmed_ms = now;
        return true;
    }
    // One reading of the changes a clock tick serves every folder.
    if (read_ms_ != now) {
        read_changes();
        read_ms_ = now;
    }
    Watch* w = watch_of(f);
    if (!w) return false;
    {
        Shared& s = Shared::get();
        std::lock_guard hold(s.lock);
        if (w->foreign) return false;
    }
    f.confirmed_ms = now;
    return true;
}

void FolderBatch::read_changes() {
    Shared& s = Shared::get();
    std::lock_guard hold(s.lock);
    // This batch's own changes are in the queue once their calls returned:
    // those read by another batch before were handed to this one already.
    if (watching_ > 0) s.drain();
    // Every own change noted so far was made before this reading began.
    own_.clear();
    own_names_.clear();
    own_seen_ = 0;
}

std::optional<FolderEntry> lookup_in_folder(const std::shared_ptr<HeldFolder>& folder, std::string_view name,
                                            FolderBatch& batch) {
    batch.enter(*folder);
    const bool trusted = folder->trusted_in == folder->batch;
    // Whatever changes its names from here on is seen when the batch ends.
    if (!trusted) batch.watch(*folder);
    auto e = lookup_in_folder(folder->fd.get(), name, RESOLVE_CREATING, trusted ? &folder->stamp : nullptr);
    if (e && e->names_checked) {
        folder->trusted_in = folder->batch;
        folder->stamp = e->folder_st;
        if (!trusted) batch.note_trusted(folder);
    }
    return e;
}

bool held_folder_at(HeldFolder& folder, std::string_view path, FolderBatch& batch) {
    if (batch.enter(folder)) return true;
    if (folder.ino == 0) {
        struct stat held;
        if (::fstat(folder.fd.get(), &held) != 0) return false;
        folder.dev = held.st_dev;
        folder.ino = held.st_ino;
    }
    auto r = resolve_path(path);
    if (!r || !r->exists || !S_ISDIR(r->st.st_mode) || folder.dev != r->st.st_dev || folder.ino != r->st.st_ino)
        return false;
    folder.placed_in = folder.batch;
    return true;
}

}  // namespace plat
