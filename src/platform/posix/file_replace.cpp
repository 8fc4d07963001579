#include "platform/file_replace.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/path.h"

namespace plat {

namespace {

std::atomic<unsigned> g_temp_serial{0};

int fail(int e) {
    if (e == ENOENT) set_last_error(ERR_PATH_NOT_FOUND);
    else set_last_error(win32_from_errno(e));
    return -1;
}

bool write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

}  // namespace

int file_replace(std::string_view path, std::string_view data) {
    auto mapped = native_path(path);
    if (!mapped) return -1;
    std::string target = *mapped;

    struct stat st {};
    bool existed = false;
    if (lstat(target.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // Replacing the link itself would turn it into a plain file.
            char* real = realpath(target.c_str(), nullptr);
            if (real) {
                target = real;
                std::free(real);
                existed = stat(target.c_str(), &st) == 0;
            } else if (errno != ENOENT) {
                return fail(errno);
            }
        } else {
            existed = true;
        }
    } else if (errno != ENOENT) {
        return fail(errno);
    }
    if (existed) {
        if (!S_ISREG(st.st_mode)) return fail(EISDIR);
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            set_last_error(ERR_ACCESS_DENIED);
            return -1;
        }
    }

    auto slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "/." + base + ".tmp" + std::to_string(getpid()) + "-" +
               std::to_string(g_temp_serial.fetch_add(1));
        // The default mode through the umask, as for any new file.
        do fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) return fail(errno);
    }
    if (fd < 0) return fail(EEXIST);

    int err = 0;
    if (existed) {
        // Owner first: changing it may clear bits that fchmod then restores.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* not permitted for others' files: keep ours */ }
        if (fchmod(fd, st.st_mode & 07777) != 0) err = errno;
    }
    if (!err && !write_all(fd, data)) err = errno;
    if (!err && fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temp.c_str());
        return fail(err);
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

}  // namespace plat
