#include "platform/file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/path.h"

namespace plat {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// A missing file is 2; a missing folder on the way to it is 3, as on NT.
void set_missing_error(const std::string& native) {
    auto slash = native.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) set_last_error(ERR_PATH_NOT_FOUND);
    else set_last_error(ERR_FILE_NOT_FOUND);
}

void set_error_for(const std::string& native, int e) {
    if (e == ENOENT) set_missing_error(native);
    else set_last_error(win32_from_errno(e));
}

bool has_exec_extension(const std::string& native) {
    auto dot = native.rfind('.');
    auto slash = native.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const char* ext = native.c_str() + dot;
    return strcasecmp(ext, ".exe") == 0 || strcasecmp(ext, ".com") == 0 || strcasecmp(ext, ".bat") == 0 ||
           strcasecmp(ext, ".cmd") == 0;
}

// Root ignores permission bits; NT would refuse to change a read-only file.
bool readonly_file(const std::string& native) {
    struct stat st;
    return lstat(native.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) &&
           (st.st_mode & kWriteBits) == 0;
}

}  // namespace

int file_open(std::string_view path, unsigned flags, unsigned mode) {
    auto native = native_path(path);
    if (!native) return -1;
    int oflags = O_CLOEXEC;
    if (flags & OPEN_READWRITE) oflags |= O_RDWR;
    else if (flags & OPEN_WRITE) oflags |= O_WRONLY;
    else oflags |= O_RDONLY;
    if (flags & OPEN_CREATE) oflags |= O_CREAT;
    if (flags & OPEN_TRUNCATE) oflags |= O_TRUNC;
    if (flags & OPEN_APPEND) oflags |= O_APPEND;
    if (flags & OPEN_EXCLUSIVE) oflags |= O_EXCL;
    if (flags & OPEN_NOFOLLOW) oflags |= O_NOFOLLOW;
    if ((flags & (OPEN_WRITE | OPEN_READWRITE)) && readonly_file(*native)) {
        set_last_error(ERR_ACCESS_DENIED);
        return -1;
    }
    if ((flags & (OPEN_WRITE | OPEN_READWRITE)) && fault_injected(FaultPoint::open_write, path)) return -1;
    // Execute, set-id and sticky bits never reach a new file; without the
    // owner-write bit it is read-only.
    mode_t m = mode & 0666;
    if (!(m & S_IWUSR)) m &= ~kWriteBits;
    int fd;
    do fd = ::open(native->c_str(), oflags, m);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        // EEXIST from O_EXCL means the name is taken; ELOOP from O_NOFOLLOW a link.
        set_error_for(*native, e);
        return -1;
    }
    return fd;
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

bool path_exists(std::string_view path) {
    auto native = native_path(path);
    struct stat st;
    return native && lstat(native->c_str(), &st) == 0;
}

bool is_directory(std::string_view path) {
    auto native = native_path(path);
    struct stat st;
    return native && stat(native->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int make_dir(std::string_view path) {
    auto native = native_path(path);
    if (!native) return -1;
    if (::mkdir(native->c_str(), 0777) == 0) return 0;
    if (errno == EEXIST) set_last_error(ERR_ALREADY_EXISTS);
    else set_error_for(*native, errno);
    return -1;
}

int remove_dir(std::string_view path) {
    auto native = native_path(path);
    if (!native) return -1;
    if (::rmdir(native->c_str()) == 0) return 0;
    set_error_for(*native, errno);
    return -1;
}

int remove_file(std::string_view path) {
    auto native = native_path(path);
    if (!native) return -1;
    if (readonly_file(*native)) {
        set_last_error(ERR_ACCESS_DENIED);
        return -1;
    }
    if (::unlink(native->c_str()) == 0) return 0;
    set_error_for(*native, errno);
    return -1;
}

int rename_file(std::string_view from, std::string_view to) {
    auto nfrom = native_path(from);
    auto nto = native_path(to);
    if (!nfrom || !nto) return -1;
    if (readonly_file(*nto)) {
        set_last_error(ERR_ACCESS_DENIED);
        return -1;
    }
    if (fault_injected(FaultPoint::rename, to)) return -1;
    if (::rename(nfrom->c_str(), nto->c_str()) == 0) return 0;
    set_error_for(errno == ENOENT ? *nfrom : *nto, errno);
    return -1;
}

int rename_file_noreplace(std::string_view from, std::string_view to) {
    auto nfrom = native_path(from);
    auto nto = native_path(to);
    if (!nfrom || !nto) return -1;
    if (fault_injected(FaultPoint::rename, to)) return -1;
    if (::renameat2(AT_FDCWD, nfrom->c_str(), AT_FDCWD, nto->c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    if (e == EEXIST) {
        set_last_error(ERR_ALREADY_EXISTS);
        return -1;
    }
    if (e != EINVAL) {
        set_error_for(e == ENOENT ? *nfrom : *nto, e);
        return -1;
    }
    // A file system without the flag: a hard link takes the name only when
    // it is free, and the old name then goes.
    if (::link(nfrom->c_str(), nto->c_str()) != 0) {
        e = errno;
        if (e == EEXIST) set_last_error(ERR_ALREADY_EXISTS);
        else set_error_for(*nto, e);
        return -1;
    }
    ::unlink(nfrom->c_str());
    return 0;
}

uint32_t saturate_time32(int64_t t) noexcept {
    if (t < 0) return 0;
    if (t > int64_t(0xFFFFFFFF)) return 0xFFFFFFFFu;
    return uint32_t(t);
}

int file_stat(std::string_view path, FileStat& out) {
    auto native = native_path(path);
    if (!native) return -1;
    struct stat st;
    if (::stat(native->c_str(), &st) != 0) {
        set_error_for(*native, errno);
        return -1;
    }
    out = FileStat{};
    out.is_dir = S_ISDIR(st.st_mode);
    out.writable = (st.st_mode & kWriteBits) != 0 || out.is_dir;
    out.mode = (st.st_mode & S_IFMT) | 0444;
    if (out.writable) out.mode |= 0222;
    if (out.is_dir || has_exec_extension(*native)) out.mode |= 0111;
    out.size = out.is_dir ? 0 : uint64_t(st.st_size);
    out.atime = st.st_atime;
    out.mtime = st.st_mtime;
    out.ctime = st.st_ctime;
    return 0;
}

int set_writable(std::string_view path, bool writable) {
    auto native = native_path(path);
    if (!native) return -1;
    struct stat st;
    if (::stat(native->c_str(), &st) != 0) {
        set_error_for(*native, errno);
        return -1;
    }
    mode_t m = st.st_mode & 07777;
    m = writable ? (m | S_IWUSR) : (m & ~kWriteBits);
    if (::chmod(native->c_str(), m) != 0) {
        set_error_for(*native, errno);
        return -1;
    }
    return 0;
}

bool is_writable(std::string_view path) {
    FileStat st;
    return file_stat(path, st) == 0 && st.writable;
}

int set_file_times(std::string_view path, int64_t atime, int64_t mtime) {
    auto native = native_path(path);
    if (!native) return -1;
    struct timespec ts[2] = {{time_t(atime), 0}, {time_t(mtime), 0}};
    if (::utimensat(AT_FDCWD, native->c_str(), ts, 0) != 0) {
        set_error_for(*native, errno);
        return -1;
    }
    return 0;
}

}  // namespace plat
