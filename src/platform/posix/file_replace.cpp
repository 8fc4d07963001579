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
#include "platform/file.h"
#include "platform/path.h"

namespace plat {

namespace {

std::atomic<unsigned> g_temp_serial{0};

int fail(int e) {
    if (e == ENOENT) set_last_error(ERR_PATH_NOT_FOUND);
    else set_last_error(win32_from_errno(e));
    return -1;
}

}  // namespace

int FileReplacement::begin(std::string_view path) {
    abort();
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

    if (existed) {
        // Owner first: changing it may clear bits that fchmod then restores.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* not permitted for others' files: keep ours */ }
        if (fchmod(fd, st.st_mode & 07777) != 0) {
            int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(e);
        }
    }
    fd_ = fd;
    temp_ = std::move(temp);
    target_ = std::move(target);
    dir_ = std::move(dir);
    return 0;
}

int FileReplacement::commit() {
    if (fd_ < 0) {
        set_last_error(ERR_INVALID_HANDLE);
        return -1;
    }
    int err = 0;
    if (fsync(fd_) != 0) err = errno;
    if (::close(fd_) != 0 && !err && errno != EINTR) err = errno;
    fd_ = -1;
    if (!err && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temp_.c_str());
        temp_.clear();
        return fail(err);
    }
    temp_.clear();
    // Make the rename itself durable; a failure here loses nothing already written.
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

void FileReplacement::abort() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

int file_replace(std::string_view path, std::string_view data) {
    FileReplacement r;
    if (r.begin(path) != 0) return -1;
    if (file_write_all(r.fd(), data.data(), data.size()) != 0) return -1;  // the destructor removes the temporary file
    return r.commit();
}

}  // namespace plat
