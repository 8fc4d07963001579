#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/path.h"
#include "platform/posix/folder_names.h"
#include "platform/posix/resolved_ops.h"

namespace plat {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool has_exec_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.size() - dot != 4) return false;
    const char* ext = name.data() + dot;
    return strncasecmp(ext, ".exe", 4) == 0 || strncasecmp(ext, ".com", 4) == 0 || strncasecmp(ext, ".bat", 4) == 0 ||
           strncasecmp(ext, ".cmd", 4) == 0;
}

// Root ignores permission bits; NT would refuse to change a read-only file.
bool readonly_entry(const ResolvedPath& r) {
    return r.exists && !S_ISDIR(r.st.st_mode) && !S_ISLNK(r.st.st_mode) && (r.st.st_mode & kWriteBits) == 0;
}

// The entry itself (a folder or a file, never a link) as a descriptor that
// chmod and utimens can reach through /proc.
UniqueFd open_entry(const ResolvedPath& r) {
    return UniqueFd(::openat(r.dir.get(), r.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Runs op on the entry through its descriptor; without /proc, on the name in
// its folder (which the walk found to be no link).
template <class Op>
int on_entry(const ResolvedPath& r, Op op) {
    UniqueFd fd = open_entry(r);
    if (fd) {
        if (op(AT_FDCWD, proc_fd_path(fd.get()).c_str()) == 0) return 0;
        if (errno != ENOENT) return -1;
    }
    return op(r.dir.get(), r.name.c_str());
}

}  // namespace

namespace detail {

void set_missing_error(const ResolvedPath& r) {
    set_last_error(r.parent_found ? ERR_FILE_NOT_FOUND : ERR_PATH_NOT_FOUND);
}

void set_error_at(const ResolvedPath& r, int e) {
    if (e == ENOENT) set_missing_error(r);
    else set_last_error(win32_from_errno(e));
}

void note_added(const ResolvedPath& r) {
    if (r.names_checked) folder_note_added(r.dir.get(), r.folder_st, r.name);
}

std::string temp_name_for(const std::string& name) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = uint32_t(getpid()) * 2654435761u ^ uint32_t(clock());
    char tail[16];
    std::snprintf(tail, sizeof tail, ".kvetmp%08x", r);
    return "." + name.substr(0, 200) + tail;
}

}  // namespace detail

using detail::set_error_at;
using detail::set_missing_error;

namespace {

// An entry that must exist: its resolution, or nullopt with the last error
// of a missing file or path (or of a failed look-up).
std::optional<ResolvedPath> existing(std::string_view path, unsigned flags = 0) {
    auto r = resolve_path(path, flags);
    if (r && !r->exists) {
        set_missing_error(*r);
        return std::nullopt;
    }
    return r;
}

// The end of a call on an entry: 0, or -1 with errno mapped at the entry.
int result_at(const ResolvedPath& r, int rc) {
    if (rc == 0) return 0;
    set_error_at(r, errno);
    return -1;
}

}  // namespace

namespace {

int open_flags(unsigned flags) {
    int oflags = O_CLOEXEC;
    if (flags & OPEN_READWRITE) oflags |= O_RDWR;
    else if (flags & OPEN_WRITE) oflags |= O_WRONLY;
    else oflags |= O_RDONLY;
    if (flags & OPEN_CREATE) oflags |= O_CREAT;
    if (flags & OPEN_TRUNCATE) oflags |= O_TRUNC;
    if (flags & OPEN_APPEND) oflags |= O_APPEND;
    if (flags & OPEN_EXCLUSIVE) oflags |= O_EXCL;
    if (flags & OPEN_NOFOLLOW) oflags |= O_NOFOLLOW;
    if (flags & OPEN_REGULAR) oflags |= O_NONBLOCK | O_NOCTTY;
    return oflags;
}

// fd, opened with OPEN_REGULAR (non-blocking, so that a FIFO cannot hold the
// open), when it is a regular file: made blocking again. Anything else is
// closed and refused (error 5).
int regular_only(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EACCES;
        set_last_error(ERR_ACCESS_DENIED);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int file_open(std::string_view path, unsigned flags, unsigned mode) {
    unsigned rflags = (flags & OPEN_NOFOLLOW) ? unsigned(RESOLVE_NOFOLLOW) : 0u;
    if (flags & OPEN_CREATE) rflags |= RESOLVE_CREATING;
    auto r = resolve_path(path, rflags);
    if (!r) return -1;
    if (!r->parent_found) {
        set_missing_error(*r);
        return -1;
    }
    const bool writing = (flags & (OPEN_WRITE | OPEN_READWRITE)) != 0;
    if (r->exists) {
        if ((flags & OPEN_CREATE) && (flags & OPEN_EXCLUSIVE)) {
            set_last_error(ERR_FILE_EXISTS);
            return -1;
        }
        if (writing && readonly_entry(*r)) {
            set_last_error(ERR_ACCESS_DENIED);
            return -1;
        }
    } else if (!(flags & OPEN_CREATE)) {
        set_missing_error(*r);
        return -1;
    }
    // The walk resolved every link it may follow: one put in place since is not.
    const int oflags = open_flags(flags) | O_NOFOLLOW;
    if ((flags & (OPEN_WRITE | OPEN_READWRITE)) && fault_injected(FaultPoint::open_write, path)) return -1;
    // Execute, set-id and sticky bits never reach a new file; without the
    // owner-write bit it is read-only.
    mode_t m = mode & 0666;
    if (!(m & S_IWUSR)) m &= ~kWriteBits;
    int fd;
    do fd = ::openat(r->dir.get(), r->name.c_str(), oflags, m);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // EEXIST from O_EXCL means the name is taken; ELOOP from O_NOFOLLOW a link.
        set_error_at(*r, errno);
        return -1;
    }
    if (!r->exists) detail::note_added(*r);
    return (flags & OPEN_REGULAR) ? regular_only(fd) : fd;
}

int file_open_regular_in(int dirfd, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        set_last_error(ERR_PATH_NOT_FOUND);
        return -1;
    }
    const std::string n(name);
    int fd;
    do fd = ::openat(dirfd, n.c_str(), open_flags(OPEN_READ | OPEN_REGULAR | OPEN_NOFOLLOW));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // O_NOFOLLOW's ELOOP: a link is not the regular file asked for.
        set_last_error(errno == ENOENT ? ERR_FILE_NOT_FOUND : errno == ELOOP ? ERR_ACCESS_DENIED : win32_from_errno(errno));
        return -1;
    }
    return regular_only(fd);
}

int file_set_size(int fd, uint64_t size) {
    int rc;
    do rc = ::ftruncate(fd, off_t(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        set_last_error_from_errno();
        return -1;
    }
    return 0;
}

int file_close(int fd) {
    if (::close(fd) != 0 && errno != EINTR) {
        set_last_error_from_errno();
        return -1;
    }
    return 0;
}

int native_file_open(const std::string& native, unsigned flags, unsigned mode) {
    int fd;
    do fd = ::open(native.c_str(), open_flags(flags), mode_t(mode & 0666));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) set_last_error_from_errno();
    return fd;
}

int native_remove_file(const std::string& native) {
    if (::unlink(native.c_str()) == 0) return 0;
    set_last_error_from_errno();
    return -1;
}

long file_read(int fd, void* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n >= 0) return long(n);
        if (errno == EINTR) continue;
        set_last_error_from_errno();
        return -1;
    }
}

int file_write_all(int fd, const void* buf, std::size_t len) {
    if (fault_injected_fd(FaultPoint::write, fd)) return -1;
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_last_error_from_errno();
            return -1;
        }
        if (n == 0) {
            set_last_error(ERR_DISK_FULL);
            return -1;
        }
        p += n;
        len -= std::size_t(n);
    }
    return 0;
}

std::optional<std::string> file_read_all(std::string_view path, std::size_t limit) {
    int fd = file_open(path, OPEN_READ | OPEN_REGULAR);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[65536];
    long n = 0;
    while (text.size() < limit && (n = file_read(fd, buf, std::min(sizeof buf, limit - text.size()))) > 0)
        text.append(buf, std::size_t(n));
    const uint32_t err = last_error();
    file_close(fd);
    if (n < 0) {
        set_last_error(err);
        return std::nullopt;
    }
    return text;
}

bool path_exists(std::string_view path) {
    auto r = resolve_path(path, RESOLVE_NOFOLLOW);
    return r && r->exists;
}

bool is_directory(std::string_view path) {
    auto r = resolve_path(path);
    return r && r->exists && S_ISDIR(r->st.st_mode);
}

int make_dir(std::string_view path, unsigned mode) {
    auto r = resolve_path(path, RESOLVE_NOFOLLOW | RESOLVE_CREATING);
    if (!r) return -1;
    if (r->exists) {
        set_last_error(ERR_ALREADY_EXISTS);
        return -1;
    }
    if (!r->parent_found) {
        set_missing_error(*r);
        return -1;
    }
    if (::mkdirat(r->dir.get(), r->name.c_str(), mode_t(mode & 0777)) == 0) {
        // Its own names are read at its first look-up: another program may
        // have made one there the moment it appeared.
        detail::note_added(*r);
        return 0;
    }
    if (errno == EEXIST) set_last_error(ERR_ALREADY_EXISTS);
    else set_error_at(*r, errno);
    return -1;
}

int remove_dir(std::string_view path) {
    auto r = existing(path, RESOLVE_NOFOLLOW);
    if (!r) return -1;
    if (result_at(*r, ::unlinkat(r->dir.get(), r->name.c_str(), AT_REMOVEDIR)) != 0) return -1;
    detail::folder_note_removed(r->dir.get(), r->name);
    return 0;
}

int remove_file(std::string_view path) {
    auto r = existing(path, RESOLVE_NOFOLLOW);
    if (!r) return -1;
    if (readonly_entry(*r) || S_ISDIR(r->st.st_mode)) {
        set_last_error(ERR_ACCESS_DENIED);
        return -1;
    }
    if (result_at(*r, ::unlinkat(r->dir.get(), r->name.c_str(), 0)) != 0) return -1;
    detail::folder_note_removed(r->dir.get(), r->name);
    return 0;
}

namespace {

// Both ends of a rename, resolved without following a link at either; the
// source must exist and the target's folder too. false with the last error set.
bool resolve_rename(std::string_view from, std::string_view to, unsigned to_flags, std::optional<ResolvedPath>& rf,
                    std::optional<ResolvedPath>& rt) {
    rf = resolve_path(from, RESOLVE_NOFOLLOW);
    if (!rf) return false;
    rt = resolve_path(to, RESOLVE_NOFOLLOW | to_flags);
    if (!rt) return false;
    if (!rf->exists) {
        set_missing_error(*rf);
        return false;
    }
    if (!rt->parent_found) {
        set_missing_error(*rt);
        return false;
    }
    return true;
}

}  // namespace

int rename_file(std::string_view from, std::string_view to) {
    std::optional<ResolvedPath> rf, rt;
    if (!resolve_rename(from, to, 0, rf, rt)) return -1;
    if (readonly_entry(*rt)) {
        set_last_error(ERR_ACCESS_DENIED);
        return -1;
    }
    if (fault_injected(FaultPoint::rename, to)) return -1;
    if (::renameat(rf->dir.get(), rf->name.c_str(), rt->dir.get(), rt->name.c_str()) == 0) {
        detail::folder_note_removed(rf->dir.get(), rf->name);
        if (!rt->exists) detail::note_added(*rt);
        return 0;
    }
    set_error_at(errno == ENOENT ? *rf : *rt, errno);
    return -1;
}

int rename_file_noreplace(std::string_view from, std::string_view to) {
    std::optional<ResolvedPath> rf, rt;
    if (!resolve_rename(from, to, RESOLVE_CREATING, rf, rt)) return -1;
    if (rt->exists) {
        set_last_error(ERR_ALREADY_EXISTS);
        return -1;
    }
    if (fault_injected(FaultPoint::rename, to)) return -1;
    int rc = ::renameat2(rf->dir.get(), rf->name.c_str(), rt->dir.get(), rt->name.c_str(), RENAME_NOREPLACE);
    // A file system without the flag: a hard link takes the name only when
    // it is free, and the old name then goes.
    if (rc != 0 && errno == EINVAL &&
        ::linkat(rf->dir.get(), rf->name.c_str(), rt->dir.get(), rt->name.c_str(), 0) == 0) {
        ::unlinkat(rf->dir.get(), rf->name.c_str(), 0);
        rc = 0;
    }
    if (rc == 0) {
        detail::folder_note_removed(rf->dir.get(), rf->name);
        detail::note_added(*rt);
        return 0;
    }
    if (errno == EEXIST) set_last_error(ERR_ALREADY_EXISTS);
    else set_error_at(errno == ENOENT ? *rf : *rt, errno);
    return -1;
}

int link_file(std::string_view from, std::string_view to, bool replace) {
    std::optional<ResolvedPath> rf, rt;
    if (!resolve_rename(from, to, replace ? 0u : unsigned(RESOLVE_CREATING), rf, rt)) return -1;
    if (rt->exists && !replace) {
        set_last_error(ERR_ALREADY_EXISTS);
        return -1;
    }
    if (S_ISDIR(rf->st.st_mode) || (rt->exists && (S_ISDIR(rt->st.st_mode) || readonly_entry(*rt)))) {
        set_last_error(ERR_ACCESS_DENIED);
        return -1;
    }
    // `to` already leads to the file (it is `from` itself, under any
    // spelling, or another link of it): nothing to make. A rename of one link
    // of a file onto another does nothing and would leave the hidden name.
    if (rt->exists && rt->st.st_dev == rf->st.st_dev && rt->st.st_ino == rf->st.st_ino) return 0;
    if (fault_injected(FaultPoint::rename, to)) return -1;
    if (!rt->exists) {
        if (::linkat(rf->dir.get(), rf->name.c_str(), rt->dir.get(), rt->name.c_str(), 0) == 0) {
            detail::note_added(*rt);
            return 0;
        }
        if (errno != EEXIST || !replace) {
            if (errno == EEXIST) set_last_error(ERR_ALREADY_EXISTS);
            else set_error_at(errno == ENOENT ? *rf : *rt, errno);
            return -1;
        }
    }
    // Replacing: the link is made under a hidden name and renamed over the
    // old one, so that the name always leads to one whole file.
    for (int tries = 0; tries < 100; ++tries) {
        const std::string temp = detail::temp_name_for(rt->name);
        if (::linkat(rf->dir.get(), rf->name.c_str(), rt->dir.get(), temp.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            set_error_at(errno == ENOENT ? *rf : *rt, errno);
            return -1;
        }
        if (::renameat(rt->dir.get(), temp.c_str(), rt->dir.get(), rt->name.c_str()) == 0) {
            if (!rt->exists) detail::note_added(*rt);
            return 0;
        }
        const int e = errno;
        ::unlinkat(rt->dir.get(), temp.c_str(), 0);
        set_error_at(*rt, e);
        return -1;
    }
    set_last_error(ERR_ALREADY_EXISTS);
    return -1;
}

bool native_same_file(int fd, const std::string& native) {
    struct stat open_one{}, named{};
    if (::fstat(fd, &open_one) != 0 || ::lstat(native.c_str(), &named) != 0) return false;
    return open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

uint32_t saturate_time32(int64_t t) noexcept {
    if (t < 0) return 0;
    if (t > int64_t(0xFFFFFFFF)) return 0xFFFFFFFFu;
    return uint32_t(t);
}

FileStat file_stat_of(const struct stat& st, std::string_view name) {
    FileStat out;
    out.is_dir = S_ISDIR(st.st_mode);
    out.writable = (st.st_mode & kWriteBits) != 0 || out.is_dir;
    out.mode = (st.st_mode & S_IFMT) | 0444;
    if (out.writable) out.mode |= 0222;
    if (out.is_dir || has_exec_extension(name)) out.mode |= 0111;
    out.size = out.is_dir ? 0 : uint64_t(st.st_size);
    out.atime = st.st_atime;
    out.mtime = st.st_mtime;
    out.ctime = st.st_ctime;
    return out;
}

int file_stat(std::string_view path, FileStat& out) {
    auto r = existing(path);
    if (!r) return -1;
    out = file_stat_of(r->st, r->name);
    return 0;
}

namespace {

mode_t writable_mode(mode_t current, bool writable) {
    mode_t m = current & 07777;
    return writable ? (m | S_IWUSR) : (m & ~kWriteBits);
}

}  // namespace

int set_writable(std::string_view path, bool writable) {
    auto r = existing(path);
    if (!r) return -1;
    const mode_t m = writable_mode(r->st.st_mode, writable);
    return result_at(*r, on_entry(*r, [m](int dirfd, const char* name) { return ::fchmodat(dirfd, name, m, 0); }));
}

bool is_writable(std::string_view path) {
    FileStat st;
    return file_stat(path, st) == 0 && st.writable;
}

int set_file_times(std::string_view path, int64_t atime, int64_t mtime) {
    auto r = existing(path);
    if (!r) return -1;
    const struct timespec ts[2] = {{time_t(atime), 0}, {time_t(mtime), 0}};
    return result_at(*r, on_entry(*r, [&ts](int dirfd, const char* name) { return ::utimensat(dirfd, name, ts, 0); }));
}

namespace {

// The end of a call on a descriptor: 0, or -1 with the last error from errno.
int result_fd(bool ok) {
    if (ok) return 0;
    set_last_error_from_errno();
    return -1;
}

}  // namespace

int set_writable_fd(int fd, bool writable) {
    struct stat st;
    return result_fd(::fstat(fd, &st) == 0 && ::fchmod(fd, writable_mode(st.st_mode, writable)) == 0);
}

int set_file_times_fd(int fd, int64_t atime, int64_t mtime) {
    const struct timespec ts[2] = {{time_t(atime), 0}, {time_t(mtime), 0}};
    return result_fd(::futimens(fd, ts) == 0);
}

}  // namespace plat
