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

}  // namespace

FolderBatch::FolderBatch() : owner_(++g_batches), id_(owner_), began_ms_(now_ms()) {}

FolderBatch::~FolderBatch() { end(); }

void FolderBatch::next() {
    if (++entries_ <= kBatchEntries && now_ms() - began_ms_ < kBatchMillis) return;
    end();
    entries_ = 1;
}

void FolderBatch::end() {
    // Each folder's status first, then what changed names up to then.
    struct Now {
        struct stat st;
        bool ok;
    };
    std::vector<Now> now(changed_.size());
    for (std::size_t i = 0; i < changed_.size(); ++i) now[i].ok = ::fstat(changed_[i]->fd.get(), &now[i].st) == 0;
    const bool all_seen = read_changes();
    for (std::size_t i = 0; i < changed_.size(); ++i) {
        const HeldFolder& f = *changed_[i];
        const Watch* w = watch_of(f);
        // Only what the batch did itself: the kept names, with its own names
        // noted into them, are the folder's names now.
        if (all_seen && w && !w->foreign && now[i].ok) detail::folder_restamp(f.stamp, &now[i].st);
        else detail::folder_forget(f.stamp.st_dev, f.stamp.st_ino);
    }
    // A folder only looked into may have changed within the tick of its stamp.
    for (Watch& w : watches_) {
        if (w.known && (w.foreign || !all_seen)) detail::folder_forget(w.dev, w.ino);
        w.foreign = false;
        w.own.clear();
    }
    changed_.clear();
    id_ = ++g_batches;
    entries_ = 0;
    began_ms_ = now_ms();
}

void FolderBatch::note_changed(std::shared_ptr<HeldFolder> folder) {
    if (std::find(changed_.begin(), changed_.end(), folder) == changed_.end()) changed_.push_back(std::move(folder));
}

FolderBatch::Watch* FolderBatch::watch_of(const HeldFolder& folder) {
    if (folder.watched_by != owner_ || folder.watch < 0) return nullptr;
    for (Watch& w : watches_)
        if (w.wd == folder.watch) return &w;
    return nullptr;
}

void FolderBatch::note_own(const HeldFolder& folder, std::string_view name) {
    if (Watch* w = watch_of(folder)) w->own.emplace_back(name);
}

void FolderBatch::watch(HeldFolder& folder) {
    if (Watch* w = watch_of(folder)) {
        w->used_in = id_;
        return;
    }
    folder.watched_by = owner_;
    folder.watch = -1;
    if (!changes_tried_) {
        changes_tried_ = true;
        changes_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    if (!changes_) return;
    if (watches_.size() >= kMaxWatches) {
        // The folder used longest ago makes room, unless every one is in use.
        auto oldest = std::min_element(watches_.begin(), watches_.end(),
                                       [](const Watch& a, const Watch& b) { return a.used_in < b.used_in; });
        if (oldest->used_in == id_) return;
        ::inotify_rm_watch(changes_.get(), oldest->wd);
        watches_.erase(oldest);
    }
    // The folder is held by an O_PATH descriptor: it is named through /proc.
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder.fd.get());
    const int wd = ::inotify_add_watch(changes_.get(), path, kNameChanges | IN_ONLYDIR);
    if (wd < 0) return;
    folder.watch = wd;
    // Two held folders may be one folder, and so one watch.
    if (Watch* w = watch_of(folder)) {
        w->used_in = id_;
        return;
    }
    watches_.emplace_back();
    watches_.back().wd = wd;
    watches_.back().used_in = id_;
}

void FolderBatch::note_trusted(const HeldFolder& folder) {
    if (Watch* w = watch_of(folder)) {
        w->known = true;
        w->dev = folder.stamp.st_dev;
        w->ino = folder.stamp.st_ino;
    }
}

bool FolderBatch::read_changes() {
    if (!changes_) return false;
    if (watches_.empty()) return true;
    // This process's own changes are in the queue once their calls returned.
    bool all_seen = true;
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(changes_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) all_seen = false;
            break;
        }
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) all_seen = false;
            Watch* w = nullptr;
            for (Watch& k : watches_)
                if (k.wd == e->wd) w = &k;
            // A watch this batch removed. (One removed with its folder, or
            // any event that is not a change of a name, counts as foreign.)
            if (!w) continue;
            const std::string_view name(e->name, e->len ? ::strnlen(e->name, e->len) : 0);
            if (!(e->mask & kNameChanges) || std::find(w->own.begin(), w->own.end(), name) == w->own.end())
                w->foreign = true;
        }
        // Room left for the largest event: the queue was read to its end.
        if (std::size_t(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) break;
    }
    return all_seen;
}

std::optional<FolderEntry> lookup_in_folder(HeldFolder& folder, std::string_view name, FolderBatch& batch) {
    const bool trusted = folder.trusted_in == batch.id();
    // Whatever changes its names from here on is seen when the batch ends.
    if (!trusted) batch.watch(folder);
    auto e = lookup_in_folder(folder.fd.get(), name, RESOLVE_CREATING, trusted ? &folder.stamp : nullptr);
    if (e && e->names_checked) {
        folder.trusted_in = batch.id();
        folder.stamp = e->folder_st;
        if (!trusted) batch.note_trusted(folder);
    }
    return e;
}

bool held_folder_at(HeldFolder& folder, std::string_view path, const FolderBatch& batch) {
    if (folder.placed_in == batch.id()) return true;
    auto r = resolve_path(path);
    struct stat held;
    if (!r || !r->exists || !S_ISDIR(r->st.st_mode) || ::fstat(folder.fd.get(), &held) != 0 ||
        held.st_dev != r->st.st_dev || held.st_ino != r->st.st_ino)
        return false;
    folder.placed_in = batch.id();
    return true;
}

}  // namespace plat
