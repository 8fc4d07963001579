#include "platform/folder_batch.h"

#include <time.h>

#include <atomic>
#include <algorithm>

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

}  // namespace

FolderBatch::FolderBatch() : id_(++g_batches), began_ms_(now_ms()) {}

void FolderBatch::next() {
    if (++entries_ <= kBatchEntries && now_ms() - began_ms_ < kBatchMillis) return;
    end();
    entries_ = 1;
}

void FolderBatch::end() {
    for (const auto& f : changed_) {
        struct stat now;
        detail::folder_restamp(f->stamp, ::fstat(f->fd.get(), &now) == 0 ? &now : nullptr);
    }
    changed_.clear();
    id_ = ++g_batches;
    entries_ = 0;
    began_ms_ = now_ms();
}

void FolderBatch::note_changed(std::shared_ptr<HeldFolder> folder) {
    if (std::find(changed_.begin(), changed_.end(), folder) == changed_.end()) changed_.push_back(std::move(folder));
}

std::optional<FolderEntry> lookup_in_folder(HeldFolder& folder, std::string_view name, const FolderBatch& batch) {
    const bool trusted = folder.trusted_in == batch.id();
    auto e = lookup_in_folder(folder.fd.get(), name, RESOLVE_CREATING, trusted ? &folder.stamp : nullptr);
    if (e && e->names_checked) {
        folder.trusted_in = batch.id();
        folder.stamp = e->folder_st;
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
