#include "package/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "package/posix.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file.h"

int staged_file::open() {
    discard();
    // A target that a running program holds cannot be replaced on the
    // system this engine was made for; the layer reports it as busy.
    if (plat::fault_injected(plat::FaultPoint::open_write, target_)) {
        errno = posix_errno(EBUSY);
        return -1;
    }
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "~%x%x", unsigned(getpid()), ++counter);
        std::string name = target_ + suffix;
        // Private while it is written; finish() gives it its final state.
        fd_ = posix_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            temp_ = name;
            return fd_;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int staged_file::write(const void* data, std::size_t n) {
    if (plat::file_write_all(fd_, data, n) == 0) return 0;
    errno = posix_errno(EIO);
    return -1;
}

int staged_file::finish(bool writable, int64_t mtime) {
    // Only the read-only state travels; execute and set-id bits from an
    // archive are never applied.
    if (::fchmod(fd_, writable ? 0644 : 0444) != 0) return -1;
    if (mtime == -1) return 0;
    struct timespec times[2] = {{0, UTIME_NOW}, {time_t(mtime), 0}};
    return ::futimens(fd_, times);
}

int staged_file::commit() {
    if (fd_ >= 0) {
        int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return -1;
    }
    if (temp_.empty()) {
        errno = EBADF;
        return -1;
    }
    // NT replaces a read-only file only after it was made writable. A link
    // is replaced itself: what it points at is never touched.
    auto native = posix_native_path(target_);
    posix_status st;
    bool was_readonly = native && posix_stat_native(*native, false, &st) == 0 && (st.mode & S_IFMT) == S_IFREG &&
                        (st.mode & 0222) == 0;
    if (was_readonly) plat::set_writable(target_, true);
    if (plat::rename_file(temp_, target_) == 0) {
        temp_.clear();
        return 0;
    }
    int err = posix_errno(EIO);
    if (was_readonly) plat::set_writable(target_, false);
    errno = err;
    return -1;
}

void staged_file::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) {
        plat::set_writable(temp_, true);
        plat::remove_file(temp_);
    }
    temp_.clear();
}
