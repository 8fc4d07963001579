#include "platform/path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <atomic>
#include <deque>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/posix/folder_names.h"

namespace plat {

namespace {

constexpr int kMaxLinks = 40;

bool is_sep(char c) { return c == '\\' || c == '/'; }

char current_drive() {
    auto v = env_get("KVE_CURRENT_DRIVE");
    if (v && !v->empty() && std::isalpha(static_cast<unsigned char>((*v)[0])))
        return char(std::toupper(static_cast<unsigned char>((*v)[0])));
    return 'C';
}

void append_component(std::string& native, std::string_view name) {
    if (native.empty() || native.back() != '/') native += '/';
    native += name;
}

// Splits a link's target at '/' in front of what is still to be walked.
void splice(std::deque<std::string>& pending, std::string_view target) {
    std::deque<std::string> parts;
    std::size_t i = 0;
    while (i <= target.size()) {
        std::size_t j = target.find('/', i);
        if (j == std::string_view::npos) j = target.size();
        if (j > i) parts.emplace_back(target.substr(i, j - i));
        i = j + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::optional<std::string> read_link(int dirfd, const std::string& name) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (std::size_t(n) < buf.size()) {
            buf.resize(std::size_t(n));
            return buf;
        }
        if (buf.size() >= PATH_MAX) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// The part of an absolute link target below the root's folder (as configured
// or as its real path), or nullopt when the target lies outside it.
std::optional<std::string_view> below_root(std::string_view target, const std::string& root,
                                           std::optional<std::string>& real_root) {
    if (root == "/") return target;
    auto strip = [&](std::string_view prefix) -> std::optional<std::string_view> {
        while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
        if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return std::nullopt;
        if (target.size() > prefix.size() && target[prefix.size()] != '/') return std::nullopt;
        return target.substr(prefix.size());
    };
    if (auto r = strip(root)) return r;
    if (!real_root) {
        char* real = ::realpath(root.c_str(), nullptr);
        real_root = real ? std::string(real) : std::string();
        std::free(real);
    }
    if (real_root->empty()) return std::nullopt;
    if (*real_root == "/") return target;
    return strip(*real_root);
}

// A name opened in a folder as NT finds it: its exact name, else another
// spelling. fd -1 with e the errno when there is none (or it cannot be opened).
struct Component {
    int fd = -1;
    int e = ENOENT;
    std::string found;          // the name as it exists (as given when missing)
    bool checked = false;       // the folder's names were compared without case
    struct stat folder_st {};   // the folder's status at that moment
};

// creating: the name is most likely new, so kept names answer first (a new
// name then costs no open at all, and no read of the folder).
// trusted: the folder's status when its kept names were last found current
// in a batch (folder_batch.h); they answer then without a status query.
Component open_component(int cur, const std::string& comp, int oflags, bool creating,
                         const struct stat* trusted = nullptr) {
    Component c;
    c.found = comp;
    if (creating) {
        std::optional<std::string> kept;
        if (trusted && (kept = detail::folder_trusted_nocase(cur, *trusted, comp))) c.folder_st = *trusted;
        else kept = detail::folder_kept_nocase(cur, comp, c.folder_st);
        if (kept) {
            c.checked = true;
            if (!kept->empty()) {
                // The exact name still wins over another spelling kept.
                c.fd = ::openat(cur, comp.c_str(), oflags);
                c.e = errno;
                if (c.fd < 0 && c.e == ENOENT && *kept != comp) {
                    c.found = *kept;
                    c.fd = ::openat(cur, c.found.c_str(), oflags);
                    c.e = errno;
                }
            }
        }
    }
    if (!c.checked) {
        c.fd = ::openat(cur, comp.c_str(), oflags);
        c.e = errno;
    }
    if (c.fd < 0 && c.e == ENOENT && !c.checked) {
        // Not under its exact name: another spelling, as NT would find it.
        if (auto m = detail::folder_find_nocase(cur, comp, c.folder_st)) {
            c.found = *m;
            c.fd = ::openat(cur, c.found.c_str(), oflags);
            c.e = errno;
        }
        c.checked = true;
    }
    return c;
}

// openat2 confined beneath dirfd, or -1 (errno set) when the kernel refuses
// or lacks it; a kernel without it is not asked again.
int open_beneath(int dirfd, const std::string& path, uint64_t oflags, uint64_t resolve) {
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = oflags;
    how.resolve = resolve;
    int fd = int(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
        unsupported.store(true, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return fd;
}

class Walk {
public:
    Walk(std::string root, UniqueFd root_fd, unsigned flags)
        : root_(std::move(root)), root_fd_(std::move(root_fd)), flags_(flags) {}

    std::optional<ResolvedPath> run(std::deque<std::string> pending) {
        pending_ = std::move(pending);
        take_parent_at_once();
        while (!pending_.empty()) {
            std::string comp = std::move(pending_.front());
            pending_.pop_front();
            const bool last = pending_.empty();
            if (comp.empty() || comp == ".") continue;
            if (comp == "..") {
                if (collapsed_ && dirs_.size() == 1) {
                    // The folders taken in one call share one descriptor, so
                    // their parent has none: they are walked again one at a
                    // time, and ".." then leaves the last of them.
                    pending_.push_front("..");
                    pending_.insert(pending_.begin(), names_.begin(), names_.end());
                    dirs_.clear();
                    names_.clear();
                    collapsed_ = false;
                    continue;
                }
                if (!dirs_.empty()) {
                    dirs_.pop_back();
                    names_.pop_back();
                } else if (root_ != "/") {
                    // Only a link's target can climb here: the text's own ".."
                    // were stopped at the root already.
                    return refuse();
                }
                continue;
            }
            if (auto done = step(std::move(comp), last)) return std::move(*done);
            if (failed_) return std::nullopt;
        }
        // The text (or the last link) names a folder reached on the way.
        ResolvedPath out;
        out.native = native_text();
        out.dir = take_current();
        out.name = ".";
        out.parent_found = true;
        out.exists = ::fstat(out.dir.get(), &out.st) == 0;
        return out;
    }

private:
    // The usual case in one call: every folder on the way exists under its
    // exact name and any link among them is relative and stays beneath the
    // root, which the kernel checks itself. Anything else (a missing or
    // differently spelt folder, an absolute link, a kernel without openat2)
    // is left to the walk, one component at a time.
    void take_parent_at_once() {
        if (pending_.size() < 2) return;
        std::string parent;
        for (std::size_t i = 0; i + 1 < pending_.size(); ++i) {
            if (pending_[i] == "." || pending_[i] == "..") return;
            if (!parent.empty()) parent += '/';
            parent += pending_[i];
        }
        const int fd = open_beneath(root_fd_.get(), parent, O_PATH | O_DIRECTORY | O_CLOEXEC,
                                    RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
        if (fd < 0) return;
        dirs_.emplace_back(fd);
        while (pending_.size() > 1) {
            names_.push_back(std::move(pending_.front()));
            pending_.pop_front();
        }
        collapsed_ = names_.size() > 1;
    }

    int current() const { return dirs_.empty() ? root_fd_.get() : dirs_.back().get(); }

    UniqueFd take_current() {
        if (dirs_.empty()) return std::move(root_fd_);
        return std::move(dirs_.back());
    }

    std::string native_text() const {
        std::string n = root_;
        for (const auto& c : names_) append_component(n, c);
        return n;
    }

    std::optional<ResolvedPath> refuse() {
        set_last_error(ERR_ACCESS_DENIED);
        failed_ = true;
        return std::nullopt;
    }

    std::optional<ResolvedPath> fail(int e) {
        set_last_error(win32_from_errno(e));
        failed_ = true;
        return std::nullopt;
    }

    // Where the walk stops at a missing entry (or one that is not a folder
    // where a folder was needed): what is left is taken as given.
    ResolvedPath stop_missing(const std::string& name, bool last) {
        ResolvedPath out;
        out.native = native_text();
        append_component(out.native, name);
        for (const auto& c : pending_) append_component(out.native, c);
        out.dir = take_current();
        out.name = last ? name : (pending_.empty() ? name : pending_.back());
        out.parent_found = last;
        return out;
    }

    // Follows the link name in the current folder: its target is walked next.
    bool follow(const std::string& name) {
        if (++links_ > kMaxLinks) {
            refuse();
            return false;
        }
        auto target = read_link(current(), name);
        if (!target || target->empty()) {
            refuse();
            return false;
        }
        if ((*target)[0] == '/') {
            auto rel = below_root(*target, root_, real_root_);
            if (!rel) {
                refuse();
                return false;
            }
            dirs_.clear();
            names_.clear();
            collapsed_ = false;
            splice(pending_, *rel);
        } else {
            splice(pending_, *target);
        }
        return true;
    }

    // One component: nullopt to go on walking (or after a failure).
    std::optional<ResolvedPath> step(std::string comp, bool last) {
        const int cur = current();
        const int oflags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
        Component c = open_component(cur, comp, oflags, last && (flags_ & RESOLVE_CREATING));
        std::string found = std::move(c.found);
        const struct stat folder_st = c.folder_st;
        const bool checked = c.checked;
        const int fd = c.fd;
        const int e = c.e;
        if (fd < 0 && e == ENOTDIR && !last) {
            // A link on the way, or an entry that is not a folder.
            struct stat lst;
            if (::fstatat(cur, found.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
                follow(found);  // on failure the walk ends (failed_)
                return std::nullopt;
            }
            return stop_missing(found, false);
        }
        if (fd < 0) {
            if (e != ENOENT) return fail(e);
            ResolvedPath out = stop_missing(comp, last);
            if (last && checked) {
                out.names_checked = true;
                out.folder_st = folder_st;
            }
            return out;
        }
        UniqueFd entry(fd);
        if (!last) {
            dirs_.push_back(std::move(entry));
            names_.push_back(std::move(found));
            return std::nullopt;
        }
        struct stat st;
        if (::fstat(entry.get(), &st) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode) && !(flags_ & RESOLVE_NOFOLLOW)) {
            follow(found);
            return std::nullopt;
        }
        ResolvedPath out;
        out.native = native_text();
        append_component(out.native, found);
        out.dir = take_current();
        out.name = std::move(found);
        out.parent_found = true;
        out.exists = true;
        out.st = st;
        return out;
    }

    std::string root_;
    UniqueFd root_fd_;
    unsigned flags_;
    std::optional<std::string> real_root_;
    std::vector<UniqueFd> dirs_;
    std::vector<std::string> names_;
    std::deque<std::string> pending_;
    int links_ = 0;
    bool failed_ = false;
    bool collapsed_ = false;  // dirs_'s first descriptor stands for several of names_
};

}  // namespace

ParsedPath parse_path(std::string_view text) {
    ParsedPath p;
    if (text.empty()) return p;
    std::string_view rest = text;
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
        // "C:x" (drive-relative) is taken from the drive's root: the agent keeps
        // no per-drive working directory.
        p.drive = char(std::toupper(static_cast<unsigned char>(text[0])));
        rest = text.substr(2);
    } else {
        // Rooted or not, a path without a drive is on the current drive, from
        // its root.
        p.drive = current_drive();
    }
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_sep(rest[i])) ++i;
        std::size_t j = i;
        while (j < rest.size() && !is_sep(rest[j])) ++j;
        std::string_view comp = rest.substr(i, j - i);
        i = j;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // At a drive's root ".." stays at the root.
            if (!p.components.empty()) p.components.pop_back();
            continue;
        }
        p.components.emplace_back(comp);
    }
    return p;
}

std::optional<std::string> drive_root(char drive) {
    drive = char(std::toupper(static_cast<unsigned char>(drive)));
    if (drive < 'A' || drive > 'Z') return std::nullopt;
    auto v = env_get(std::string("KVE_DRIVE_") + drive);
    std::string root;
    if (v) root = *v;
    else if (drive == 'C') root = "/";
    if (root.empty()) return std::nullopt;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::optional<ResolvedPath> resolve_path(std::string_view text, unsigned flags) {
    ParsedPath p = parse_path(text);
    std::optional<std::string> root = p.drive ? drive_root(p.drive) : std::nullopt;
    if (!root) {
        set_last_error(ERR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    int fd;
    do fd = ::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        set_last_error(e == ENOENT || e == ENOTDIR ? ERR_PATH_NOT_FOUND : win32_from_errno(e));
        return std::nullopt;
    }
    Walk walk(std::move(*root), UniqueFd(fd), flags);
    return walk.run(std::deque<std::string>(p.components.begin(), p.components.end()));
}

std::optional<std::string> native_path(std::string_view text) {
    auto r = resolve_path(text, RESOLVE_NOFOLLOW);
    if (!r) return std::nullopt;
    return std::move(r->native);
}

std::optional<std::string> native_target(std::string_view text) {
    auto r = resolve_path(text);
    if (!r) return std::nullopt;
    return std::move(r->native);
}

namespace {

// A single name in a folder: nothing that leaves it or walks further.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

namespace {

std::optional<FolderEntry> lookup_entry(int dirfd, std::string_view name, bool creating, const struct stat* trusted) {
    if (!plain_name(name)) {
        set_last_error(ERR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    Component c = open_component(dirfd, std::string(name), O_PATH | O_NOFOLLOW | O_CLOEXEC, creating, trusted);
    FolderEntry out;
    out.name = std::move(c.found);
    out.names_checked = c.checked;
    out.folder_st = c.folder_st;
    if (c.fd < 0) {
        if (c.e != ENOENT) {
            set_last_error(win32_from_errno(c.e));
            return std::nullopt;
        }
        return out;
    }
    UniqueFd entry(c.fd);
    if (::fstat(entry.get(), &out.st) != 0) {
        set_last_error_from_errno();
        return std::nullopt;
    }
    out.exists = true;
    return out;
}

}  // namespace

std::optional<FolderEntry> lookup_in_folder(int dirfd, std::string_view name, unsigned flags,
                                            const struct stat* trusted) {
    const bool creating = (flags & RESOLVE_CREATING) != 0;
    return lookup_entry(dirfd, name, creating, creating ? trusted : nullptr);
}

FolderBelow open_folder_below(int dirfd, const std::vector<std::string>& components, bool make) {
    FolderBelow out;
    constexpr int oflags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (components.empty()) {
        out.fd.reset(::openat(dirfd, ".", oflags));
        out.how = out.fd ? FolderWalk::found : FolderWalk::failed;
        if (!out.fd) set_last_error_from_errno();
        return out;
    }
    // Usually every folder exists under its exact name: one call, in which
    // the kernel refuses any link on the way.
    std::string joined;
    bool plain = true;
    for (const auto& comp : components) {
        plain = plain && plain_name(comp);
        if (!joined.empty()) joined += '/';
        joined += comp;
    }
    if (plain) {
        const int fd = open_beneath(dirfd, joined, O_PATH | O_DIRECTORY | O_CLOEXEC,
                                    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0) {
            out.fd.reset(fd);
            out.how = FolderWalk::found;
            return out;
        }
    }
    // Otherwise one folder at a time: other spellings, links and missing folders.
    UniqueFd held;
    for (const auto& comp : components) {
        const int cur = held ? held.get() : dirfd;
        if (!plain_name(comp)) {
            set_last_error(ERR_PATH_NOT_FOUND);
            return out;
        }
        Component c = open_component(cur, comp, oflags, make);
        if (c.fd < 0 && c.e == ENOENT) {
            if (!make) {
                out.how = FolderWalk::missing;
                return out;
            }
            if (::mkdirat(cur, comp.c_str(), 0777) == 0) {
                if (c.checked) detail::folder_note_added(cur, c.folder_st, comp);
                // Its own names are read at its first look-up (after its
                // watch began, in a batch): another program may have made
                // one there the moment it appeared.
                c.fd = ::openat(cur, comp.c_str(), oflags);
                c.e = errno;
            } else {
                // Made meanwhile by someone else: taken as it is now.
                c.e = errno;
                if (c.e == EEXIST) {
                    c.fd = ::openat(cur, comp.c_str(), oflags);
                    c.e = errno;
                }
            }
        }
        if (c.fd < 0) {
            struct stat lst;
            if ((c.e == ENOTDIR || c.e == ELOOP) && ::fstatat(cur, c.found.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(lst.st_mode)) {
                out.how = FolderWalk::link;
                return out;
            }
            set_last_error(c.e == ENOTDIR ? ERR_PATH_NOT_FOUND : win32_from_errno(c.e));
            return out;
        }
        held.reset(c.fd);
    }
    out.fd = std::move(held);
    out.how = FolderWalk::found;
    return out;
}

}  // namespace plat
