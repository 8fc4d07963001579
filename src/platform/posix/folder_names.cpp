#include "platform/ascii.h"
#include "platform/posix/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace plat::detail {

namespace {

// A few folders are enough: look-ups come in runs over the same folders.
constexpr std::size_t kFolders = 8;
// A folder with more names than this is read at every look-up instead of kept.
constexpr std::size_t kMaxNames = 250000;

std::string folded(std::string_view name) { return ascii_lower(name); }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The folder's identity and the times every change of its names moves.
bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

struct Folder {
    struct stat stamp {};
    std::unordered_map<std::string, std::string> names;  // folded -> smallest existing name
    uint64_t used = 0;
};

std::mutex g_mutex;
std::vector<Folder> g_folders;
uint64_t g_clock = 0;

Folder* find_folder(const struct stat& st) {
    for (Folder& f : g_folders)
        if (f.stamp.st_dev == st.st_dev && f.stamp.st_ino == st.st_ino) return &f;
    return nullptr;
}

// The folder's kept names are no longer current: it is read again next time.
void drop(Folder& f) {
    f.stamp.st_ino = 0;
    f.stamp.st_dev = 0;
    f.names.clear();
}

void add_name(std::unordered_map<std::string, std::string>& names, std::string_view name) {
    auto [it, fresh] = names.try_emplace(folded(name), name);
    if (!fresh && it->second > name) it->second = name;
}

// Reads every name of the folder. false when it cannot be read.
bool read_names(int dirfd, std::unordered_map<std::string, std::string>& names, bool& too_many) {
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    too_many = false;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        add_name(names, n);
    }
    ::closedir(d);
    too_many = names.size() > kMaxNames;
    return true;
}

// The kept folders in use, the least recently used one replaced by fresh.
void keep_folder(Folder&& fresh) {
    fresh.used = ++g_clock;
    if (Folder* f = find_folder(fresh.stamp)) {
        *f = std::move(fresh);
    } else if (g_folders.size() < kFolders) {
        g_folders.push_back(std::move(fresh));
    } else {
        Folder* oldest = &g_folders[0];
        for (Folder& f : g_folders)
            if (f.used < oldest->used) oldest = &f;
        *oldest = std::move(fresh);
    }
}

}  // namespace

std::optional<std::string> folder_find_nocase(int dirfd, std::string_view name, struct stat& dir_st) {
    // The status is taken before the names are read: a change made while
    // they are read leaves a newer stamp behind, so they are read again.
    if (::fstat(dirfd, &dir_st) != 0) return std::nullopt;
    const std::string key = folded(name);
    {
        std::lock_guard lock(g_mutex);
        if (Folder* f = find_folder(dir_st); f && same_stamp(f->stamp, dir_st)) {
            f->used = ++g_clock;
            auto it = f->names.find(key);
            if (it == f->names.end()) return std::nullopt;
            return it->second;
        }
    }
    Folder fresh;
    bool too_many = false;
    if (!read_names(dirfd, fresh.names, too_many)) return std::nullopt;
    std::optional<std::string> found;
    if (auto it = fresh.names.find(key); it != fresh.names.end()) found = it->second;
    if (too_many) return found;
    fresh.stamp = dir_st;
    std::lock_guard lock(g_mutex);
    keep_folder(std::move(fresh));
    return found;
}

std::optional<std::string> folder_trusted_nocase(const struct stat& stamp, std::string_view name) {
    std::lock_guard lock(g_mutex);
    Folder* f = find_folder(stamp);
    if (!f || !same_stamp(f->stamp, stamp)) return std::nullopt;
    f->used = ++g_clock;
    auto it = f->names.find(folded(name));
    return it == f->names.end() ? std::string() : it->second;
}

std::optional<std::string> folder_kept_nocase(int dirfd, std::string_view name, struct stat& dir_st) {
    if (::fstat(dirfd, &dir_st) != 0) return std::nullopt;
    return folder_trusted_nocase(dir_st, name);
}

namespace {

// Adds name to the kept names current as of stamp; they then stand for the
// folder's status now, or (nullptr) keep stamp. false when not current.
bool add_if_current(const struct stat& stamp, std::string_view name, const struct stat* now) {
    std::lock_guard lock(g_mutex);
    Folder* f = find_folder(stamp);
    // Only names that were current before this change can follow it.
    if (!f || !same_stamp(f->stamp, stamp)) return false;
    add_name(f->names, name);
    if (now) f->stamp = *now;
    if (f->names.size() > kMaxNames) drop(*f);
    return true;
}

}  // namespace

void folder_note_added(int dirfd, const struct stat& dir_st, std::string_view name) {
    struct stat now;
    if (::fstat(dirfd, &now) == 0) add_if_current(dir_st, name, &now);
}

bool folder_note_added_trusted(const struct stat& stamp, std::string_view name) {
    return add_if_current(stamp, name, nullptr);
}

void folder_restamp(const struct stat& stamp, const struct stat* now) {
    std::lock_guard lock(g_mutex);
    Folder* f = find_folder(stamp);
    // Names someone else in this process read again meanwhile are newer.
    if (!f || !same_stamp(f->stamp, stamp)) return;
    if (now && now->st_dev == stamp.st_dev && now->st_ino == stamp.st_ino) f->stamp = *now;
    else drop(*f);
}

void folder_forget(dev_t dev, ino_t ino) {
    std::lock_guard lock(g_mutex);
    for (Folder& f : g_folders)
        if (f.stamp.st_dev == dev && f.stamp.st_ino == ino) drop(f);
}

void folder_note_made(int dirfd) {
    Folder fresh;
    if (::fstat(dirfd, &fresh.stamp) != 0) return;
    std::lock_guard lock(g_mutex);
    keep_folder(std::move(fresh));
}

void folder_note_removed(int dirfd, std::string_view name) {
    struct stat now;
    if (::fstat(dirfd, &now) != 0) return;
    std::lock_guard lock(g_mutex);
    Folder* f = find_folder(now);
    // Another spelling of the name may still exist: the folder is read again.
    if (f && f->names.count(folded(name))) drop(*f);
}

void folder_names_forget() {
    std::lock_guard lock(g_mutex);
    g_folders.clear();
}

}  // namespace plat::detail
