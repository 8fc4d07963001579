#include "platform/file_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"

namespace plat {

namespace {

// Tries for the lock until the deadline: flock has no time-out of its own,
// and a signal to cut a blocked call short would reach the wrong thread of
// the agent. The pause between tries grows to a few hundredths of a second,
// so a short hold costs little and a long one little processor time.
bool lock_until(int fd, std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            set_last_error_from_errno();
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            set_last_error(ERR_LOCK_VIOLATION);
            return false;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

}  // namespace

FileLock::FileLock(std::string_view path, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        UniqueFd fd(file_open(path, OPEN_READ | OPEN_REGULAR));
        if (!fd) return;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) {
            set_last_error_from_errno();
            return;
        }
        if (!lock_until(fd.get(), deadline)) {
            timed_out_ = last_error() == ERR_LOCK_VIOLATION;
            return;
        }
        auto now = resolve_path(path);
        if (now && now->exists && same_file(now->st, held)) {
            fd_ = std::move(fd);
            st_ = held;
            return;
        }
        // The file was replaced while we waited: lock the one the name now stands for.
    }
}

std::optional<std::string> FileLock::read_all() const {
    if (!fd_) {
        set_last_error(ERR_INVALID_HANDLE);
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_last_error_from_errno();
            return std::nullopt;
        }
        if (n == 0) return data;
        data.append(buf, std::size_t(n));
        at += n;
    }
}

}  // namespace plat
