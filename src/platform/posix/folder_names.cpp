#include "platform/ascii.h"
#include "platform/posix/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/posix/name_set.h"

namespace plat::detail {

namespace {

// Folders whose names are kept: enough for an archive whose entries cycle
// through a few thousand folders. Look-ups come in runs over them.
constexpr std::size_t kFolders = 4096;
// A folder with more names than this is read at every look-up instead of kept.
constexpr std::size_t kMaxNames = 250000;
// The memory all kept names may take together; the folders used longest
// ago make room.
constexpr std::size_t kMaxBytes = 16u << 20;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The folder's identity and the times every change of its names moves.
bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

struct Folder {
    struct stat stamp {};
    NameSet names;
};

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};
struct IdentityHash {
    std::size_t operator()(const Identity& id) const {
        return std::hash<uint64_t>()(uint64_t(id.ino) * 0x9e3779b97f4a7c15ull ^ uint64_t(id.dev));
    }
};

Identity identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::mutex g_mutex;
// The most recently used first.
std::list<Folder> g_folders;
std::unordered_map<Identity, std::list<Folder>::iterator, IdentityHash> g_index;
std::size_t g_bytes = 0;  // what the kept names hold

Folder* find_folder(const struct stat& st) {
    auto it = g_index.find(identity(st));
    if (it == g_index.end()) return nullptr;
    // A folder looked into is the last one to make room.
    if (it->second != g_folders.begin()) g_folders.splice(g_folders.begin(), g_folders, it->second);
    return &*it->second;
}

// The folder's kept names are no longer current: it is read again next time.
void drop(const Identity& id) {
    auto it = g_index.find(id);
    if (it == g_index.end()) return;
    g_bytes -= it->second->names.bytes();
    g_folders.erase(it->second);
    g_index.erase(it);
}

// Room for what is kept, the folders used longest ago going first. The
// first folder (just used) stays unless it alone holds too much.
void make_room() {
    while (g_folders.size() > 1 && (g_folders.size() > kFolders || g_bytes > kMaxBytes))
        drop(identity(g_folders.back().stamp));
    if (!g_folders.empty() && g_bytes > kMaxBytes) drop(identity(g_folders.front().stamp));
}

// Reads every name of the folder, keeping them in names while there are not
// too many (too_many then), and finds the smallest spelling of name among
// them. false when the folder cannot be read.
bool read_names(int dirfd, std::string_view name, NameSet& names, std::optional<std::string>& found, bool& too_many) {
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
        if (ascii_iequal(n, name) && (!found || n < *found)) found = std::string(n);
        if (too_many) continue;
        names.add(n);
        if (names.size() > kMaxNames || names.bytes() > kMaxBytes) {
            too_many = true;
            names = NameSet();
        }
    }
    ::closedir(d);
    return true;
}

// Keeps fresh as the folder's names, in place of any kept before.
void keep_folder(Folder&& fresh) {
    const Identity id = identity(fresh.stamp);
    drop(id);
    g_bytes += fresh.names.bytes();
    g_folders.push_front(std::move(fresh));
    g_index.emplace(id, g_folders.begin());
    make_room();
}

std::optional<std::string> answer(const Folder& f, std::string_view name) {
    auto m = f.names.find(name);
    return m ? std::string(*m) : std::string();
}

}  // namespace

std::optional<std::string> folder_find_nocase(int dirfd, std::string_view name, struct stat& dir_st) {
    // The status is taken before the names are read: a change made while
    // they are read leaves a newer stamp behind, so they are read again.
    if (::fstat(dirfd, &dir_st) != 0) return std::nullopt;
    {
        std::lock_guard lock(g_mutex);
        if (Folder* f = find_folder(dir_st); f && same_stamp(f->stamp, dir_st)) {
            auto m = f->names.find(name);
            if (!m) return std::nullopt;
            return std::string(*m);
        }
    }
    Folder fresh;
    std::optional<std::string> found;
    bool too_many = false;
    if (!read_names(dirfd, name, fresh.names, found, too_many)) return std::nullopt;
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
    return answer(*f, name);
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
    const std::size_t before = f->names.bytes();
    f->names.add(name);
    g_bytes += f->names.bytes() - before;
    if (now) f->stamp = *now;
    if (f->names.size() > kMaxNames) drop(identity(stamp));
    else make_room();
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

bool folder_restamp(const struct stat& stamp, const struct stat* now) {
    std::lock_guard lock(g_mutex);
    Folder* f = find_folder(stamp);
    // Names someone else in this process read again meanwhile are newer.
    if (!f || !same_stamp(f->stamp, stamp)) return false;
    if (now && now->st_dev == stamp.st_dev && now->st_ino == stamp.st_ino) {
        f->stamp = *now;
        return true;
    }
    drop(identity(stamp));
    return false;
}

void folder_forget(dev_t dev, ino_t ino) {
    std::lock_guard lock(g_mutex);
    drop({dev, ino});
}

void folder_note_removed(int dirfd, std::string_view name) {
    struct stat now;
    if (::fstat(dirfd, &now) != 0) return;
    std::lock_guard lock(g_mutex);
    Folder* f = find_folder(now);
    // Another spelling of the name may still exist: the folder is read again.
    if (f && f->names.contains(name)) drop(identity(now));
}

void folder_names_forget() {
    std::lock_guard lock(g_mutex);
    g_index.clear();
    g_folders.clear();
    g_bytes = 0;
}

}  // namespace plat::detail
