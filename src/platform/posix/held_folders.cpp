#include "platform/held_folders.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace plat {

namespace {

// Descriptors of held folders in the whole process.
std::atomic<std::size_t> g_held{0};

}  // namespace

HeldFolders::HeldFolders(FolderBatch& batch) : batch_(batch) {
    // Other descriptors (connections, files, other held folders) keep
    // three quarters of the process's limit.
    struct rlimit r {};
    std::size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0)
        limit = r.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : std::size_t(r.rlim_cur);
    room_ = std::max<std::size_t>(limit / 4, 16);
}

HeldFolders::~HeldFolders() { clear(); }

std::shared_ptr<HeldFolder> HeldFolders::find(std::string_view key) {
    // An entry asks for its folder several times: the last one found first.
    if (!held_.empty() && held_.front().key == key) return held_.front().folder;
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    held_.splice(held_.begin(), held_, it->second);
    return it->second->folder;
}

std::shared_ptr<HeldFolder> HeldFolders::hold(std::string_view key, UniqueFd fd) {
    forget(key);
    while (!held_.empty() && (held_.size() >= kMaxHeld || g_held.load(std::memory_order_relaxed) >= room_))
        let_go(std::prev(held_.end()));
    auto folder = std::make_shared<HeldFolder>();
    folder->fd = std::move(fd);
    held_.push_front({std::string(key), folder});
    by_key_.emplace(held_.front().key, held_.begin());
    g_held.fetch_add(1, std::memory_order_relaxed);
    batch_.note_placed(*folder);
    return folder;
}

void HeldFolders::let_go(std::list<Held>::iterator it) {
    batch_.release(*it->folder);
    by_key_.erase(it->key);
    held_.erase(it);
    g_held.fetch_sub(1, std::memory_order_relaxed);
}

void HeldFolders::forget(std::string_view key) {
    if (auto it = by_key_.find(key); it != by_key_.end()) let_go(it->second);
}

void HeldFolders::forget(const HeldFolder& folder) {
    for (auto it = held_.begin(); it != held_.end(); ++it)
        if (it->folder.get() == &folder) return let_go(it);
}

void HeldFolders::clear() {
    if (held_.empty()) return;
    batch_.release_all();
    while (!held_.empty()) let_go(held_.begin());
}

}  // namespace plat
