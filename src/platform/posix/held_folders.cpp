#include "platform/held_folders.h"

#include <algorithm>
#include <atomic>

#include "platform/descriptor_limit.h"
#include "platform/replace_batch.h"

namespace plat {

namespace {

// Folders held in the whole process, and the sets that hold them.
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_owners{0};

// What the process's held folders may have of a limit, with owners sets
// alive: the rest of the process keeps an eighth, and pending replacements
// (replace_batch.h) their own part.
std::size_t room_of(std::size_t limit, std::size_t owners) {
    const std::size_t kept =
        limit / 8 + ReplaceBatch::descriptors_reserved(limit) + owners * HeldFolders::kFixedPerOwner;
    return std::min(limit / 4, limit > kept ? limit - kept : 0);
}

}  // namespace

HeldFolders::HeldFolders(FolderBatch& batch) : batch_(batch), limit_(descriptor_limit()) {
    g_owners.fetch_add(1, std::memory_order_relaxed);
}

HeldFolders::~HeldFolders() {
    clear();
    g_owners.fetch_sub(1, std::memory_order_relaxed);
}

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
    const std::size_t owners = std::max<std::size_t>(g_owners.load(std::memory_order_relaxed), 1);
    const std::size_t room = room_of(limit_, owners);
    const std::size_t share = std::clamp<std::size_t>(room / owners, 1, kMaxHeld);
    // Descriptors are numbered lowest free first: a number this high means
    // nearly the whole limit is open (connections not counted anywhere, say),
    // and this set gives back all it can.
    const bool crowded = fd && std::size_t(fd.get()) + limit_ / 16 >= limit_;
    while (!held_.empty() &&
           (crowded || held_.size() >= share || g_held.load(std::memory_order_relaxed) >= room))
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
