#include "platform/ascii.h"
#include "platform/posix/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/name_set.h"
#include "platform/posix/name_summary.h"

namespace plat::detail {

namespace {

// Folders whose names are kept: enough for an archive whose entries cycle
// through a few thousand folders. Look-ups come in runs over them.
constexpr std::size_t kFolders = 4096;
// A folder with more names than this, or whose name set would take more
// than its bound, is summarised instead.
constexpr std::size_t kMaxNames = 250000;
constexpr std::size_t kSetBound = 16u << 20;
// The memory all kept name sets may take together, and all summaries
// (with the names added to them) together: the folders used longest ago
// make room. A folder whose summary alone would take more is not kept: it
// is read at every look-up.
constexpr std::size_t kSetsBytes = 16u << 20;
constexpr std::size_t kSummariesBytes = 16u << 20;

std::atomic<std::size_t> g_set_bound{kSetBound};
std::atomic<uint64_t> g_reads{0};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The folder's identity and the times every change of its names moves.
bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

struct Folder {
    struct stat stamp {};
    // Every name; in a summarised folder only those this process added since.
    NameSet names;
    NameSummary summary;
    bool summarised = false;
    std::size_t counted = 0;  // the bytes counted for it in its kind's total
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
// What the kept sets hold, and what the summaries hold.
std::size_t g_sets_bytes = 0;
std::size_t g_summaries_bytes = 0;

std::size_t& total_of(const Folder& f) { return f.summarised ? g_summaries_bytes : g_sets_bytes; }

// The folder's memory counted again after it changed.
void recount(Folder& f) {
    std::size_t& total = total_of(f);
    total -= f.counted;
    f.counted = f.names.bytes() + f.summary.bytes();
    total += f.counted;
}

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
    total_of(*it->second) -= it->second->counted;
    g_folders.erase(it->second);
    g_index.erase(it);
}

// Room for what is kept, the folders used longest ago going first. The
// first folder (just used) stays unless it alone holds too much.
void make_room() {
    while (g_folders.size() > kFolders) drop(identity(g_folders.back().stamp));
    for (const bool summarised : {false, true}) {
        const std::size_t& total = summarised ? g_summaries_bytes : g_sets_bytes;
        const std::size_t bound = summarised ? kSummariesBytes : kSetsBytes;
        // Only folders of the kind over its bound make room.
        auto after = g_folders.end();
        while (total > bound && after != g_folders.begin()) {
            auto it = std::prev(after);
            if (it->summarised == summarised) drop(identity(it->stamp));
            else after = it;
        }
    }
}

// How a read keeps a folder's names.
enum class Keep { set, summary, none };

// Reads every name of the folder, keeping them in fresh as keep says (a
// set becomes a summary when it grows too big, a summary nothing), and
// finds the smallest spelling of name among them. false when the folder
// cannot be read.
bool read_names(int dirfd, std::string_view name, Folder& fresh, std::optional<std::string>& found, Keep& keep) {
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    const std::size_t set_bound = g_set_bound.load(std::memory_order_relaxed);
    for (;;) {
        g_reads.fetch_add(1, std::memory_order_relaxed);
        bool again = false;
        uint64_t at = 0;  // where the listing is: the next entry is read from there
        while (dirent* e = ::readdir(d)) {
            const uint64_t before = std::exchange(at, uint64_t(e->d_off));
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            if (ascii_iequal(n, name) && (!found || n < *found)) found = std::string(n);
            if (keep == Keep::set) {
                fresh.names.add(n);
                if (fresh.names.size() > kMaxNames || fresh.names.bytes() > set_bound) {
                    // The names read so far have no place noted: the folder
                    // is read again for its summary. (Assigning an empty set
                    // would keep the text's buffer.)
                    std::destroy_at(&fresh.names);
                    std::construct_at(&fresh.names);
                    keep = Keep::summary;
                    again = true;
                    break;
                }
            } else if (keep == Keep::summary) {
                fresh.summary.add(n, before);
                if (fresh.summary.bytes() > kSummariesBytes) {
                    fresh.summary = NameSummary();
                    keep = Keep::none;
                }
            }
        }
        if (!again) break;
        found.reset();
        ::rewinddir(d);
    }
    ::closedir(d);
    if (keep == Keep::summary) fresh.summary.seal();
    fresh.summarised = keep == Keep::summary;
    return true;
}

// The smallest spelling of name in the folder, from a read of its whole
// listing that keeps nothing; "" when none; nullopt when it cannot be read.
std::optional<std::string> scan_names(int dirfd, std::string_view name) {
    Folder none;
    std::optional<std::string> found;
    Keep keep = Keep::none;
    if (!read_names(dirfd, name, none, found, keep)) return std::nullopt;
    return found ? std::move(*found) : std::string();
}

// Keeps fresh as the folder's names, in place of any kept before.
void keep_folder(Folder&& fresh) {
    const Identity id = identity(fresh.stamp);
    drop(id);
    g_folders.push_front(std::move(fresh));
    g_index.emplace(id, g_folders.begin());
    recount(g_folders.front());
    make_room();
}

// What a folder's kept names say of a name: its smallest spelling ("" for
// none), or, in a summarised folder whose summary holds names of its hash,
// also the places of those names in the listing, to be looked at there.
struct Look {
    std::string spelled;
    uint64_t hash = 0;
    std::vector<uint64_t> at;  // each summarised name of that hash
};

Look look_up(const Folder& f, std::string_view name) {
    Look l;
    if (auto m = f.names.find(name)) l.spelled = std::string(*m);
    if (!f.summarised) return l;
    l.hash = NameSummary::hash(name);
    for (const NameSummary::Entry& e : f.summary.matches(l.hash)) l.at.push_back(e.at);
    return l;
}

// The names of hash at the places given, each place looked at by one short
// read of the listing: their smallest spelling of name ("" for none), or
// nullopt when fewer names of that hash than places were found there (the
// listing moved on: the whole folder is read instead).
std::optional<std::string> look_at_places(int dirfd, std::string_view name, uint64_t hash,
                                          std::vector<uint64_t> at) {
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::size_t wanted = at.size();
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::vector<std::string> seen;  // distinct names of the hash
    alignas(dirent64) char buf[8192];
    for (uint64_t place : at) {
        if (seen.size() >= wanted) break;
        if (::lseek(fd, off_t(place), SEEK_SET) < 0) break;
        const ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + i);
            if (e->d_reclen == 0) break;
            i += e->d_reclen;
            const std::string_view entry = e->d_name;
            if (NameSummary::hash(entry) == hash && std::find(seen.begin(), seen.end(), entry) == seen.end())
                seen.emplace_back(entry);
        }
    }
    ::close(fd);
    if (seen.size() < wanted) return std::nullopt;
    std::string best;
    for (const std::string& s : seen)
        if (ascii_iequal(s, name) && (best.empty() || s < best)) best = s;
    return best;
}

// The answer of kept names, the places a summary gave looked at.
// exact_missing: name itself was just found not to exist. nullopt when the
// folder cannot be read.
std::optional<std::string> settle_look(int dirfd, std::string_view name, Look&& l, bool exact_missing) {
    if (l.at.empty()) return std::move(l.spelled);
    // The exact name wins over every other spelling: when it exists, no
    // other needs finding.
    struct stat st;
    if (!exact_missing && ::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::string(name);
    if (auto found = look_at_places(dirfd, name, l.hash, std::move(l.at))) {
        // The names this process added are kept whole beside the summary.
        if (!l.spelled.empty() && (found->empty() || l.spelled < *found)) return std::move(l.spelled);
        return found;
    }
    // The whole listing holds the added names too.
    return scan_names(dirfd, name);
}

}  // namespace

std::optional<std::string> folder_find_nocase(int dirfd, std::string_view name, struct stat& dir_st) {
    // The status is taken before the names are read: a change made while
    // they are read leaves a newer stamp behind, so they are read again.
    if (::fstat(dirfd, &dir_st) != 0) return std::nullopt;
    std::optional<Look> kept;
    {
        std::lock_guard lock(g_mutex);
        if (Folder* f = find_folder(dir_st); f && same_stamp(f->stamp, dir_st)) kept = look_up(*f, name);
    }
    if (kept) {
        auto m = settle_look(dirfd, name, std::move(*kept), true);
        if (!m || m->empty()) return std::nullopt;
        return m;
    }
    Folder fresh;
    std::optional<std::string> found;
    // Where a folder's size counts the bytes of its entries (most file
    // systems), one bigger than a set may take is summarised at once,
    // without building the set first.
    Keep keep = std::size_t(dir_st.st_size) > g_set_bound.load(std::memory_order_relaxed) ? Keep::summary : Keep::set;
    if (!read_names(dirfd, name, fresh, found, keep)) return std::nullopt;
    if (keep == Keep::none) return found;
    fresh.stamp = dir_st;
    std::lock_guard lock(g_mutex);
    keep_folder(std::move(fresh));
    return found;
}

std::optional<std::string> folder_trusted_nocase(int dirfd, const struct stat& stamp, std::string_view name) {
    Look l;
    {
        std::lock_guard lock(g_mutex);
        Folder* f = find_folder(stamp);
        if (!f || !same_stamp(f->stamp, stamp)) return std::nullopt;
        l = look_up(*f, name);
    }
    return settle_look(dirfd, name, std::move(l), false);
}

std::optional<std::string> folder_kept_nocase(int dirfd, std::string_view name, struct stat& dir_st) {
    if (::fstat(dirfd, &dir_st) != 0) return std::nullopt;
    return folder_trusted_nocase(dirfd, dir_st, name);
}

namespace {

// Adds name to the kept names current as of stamp; they then stand for the
// folder's status now, or (nullptr) keep stamp. false when not current.
bool add_if_current(const struct stat& stamp, std::string_view name, const struct stat* now) {
    std::lock_guard lock(g_mutex);
    Folder* f = find_folder(stamp);
    // Only names that were current before this change can follow it.
    if (!f || !same_stamp(f->stamp, stamp)) return false;
    f->names.add(name);
    recount(*f);
    if (now) f->stamp = *now;
    // Grown too big for what it is: read again (and summarised) next time.
    const bool too_big = f->summarised ? f->counted > kSummariesBytes
                                       : f->names.size() > kMaxNames ||
                                             f->names.bytes() > g_set_bound.load(std::memory_order_relaxed);
    if (too_big) drop(identity(f->stamp));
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
    if (f && (f->names.contains(name) || (f->summarised && f->summary.contains(name)))) drop(identity(now));
}

void folder_names_forget() {
    std::lock_guard lock(g_mutex);
    g_index.clear();
    g_folders.clear();
    g_sets_bytes = 0;
    g_summaries_bytes = 0;
}

uint64_t folder_reads() { return g_reads.load(std::memory_order_relaxed); }

void folder_set_bound(std::size_t bytes) {
    g_set_bound.store(bytes ? bytes : kSetBound, std::memory_order_relaxed);
}

}  // namespace plat::detail
