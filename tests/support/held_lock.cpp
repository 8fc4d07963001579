/*
 * Holds an exclusive flock on a file and uses inotify to report when another process opens the
 * same file. The lock is taken before the watch starts, so the holder's own open is never
 * reported. release drops the lock while the watch keeps running.
 */
#include "held_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kvetest {

// Throws when the file cannot be opened, locked or watched.
HeldLock::HeldLock(const std::string& native) {
    fd_ = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + native);
    // Our own open is done: every open the watch sees is another's.
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ < 0 || ::inotify_add_watch(watch_, native.c_str(), IN_OPEN) < 0)
        throw std::runtime_error("cannot watch " + native);
}

HeldLock::~HeldLock() {
    release();
    if (watch_ >= 0) ::close(watch_);
}

// Any readable event counts, since the watch is for opens only. The nonblocking read is tried
// first, then poll waits out the remaining time before the next read.
bool HeldLock::wait_opened(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        alignas(inotify_event) char buf[4096];
        if (::read(watch_, buf, sizeof buf) > 0) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{watch_, POLLIN, 0};
        ::poll(&p, 1, int(left.count()));
    }
}

// Closing the descriptor releases the flock. Setting -1 keeps a second call, or the destructor,
// from closing it again.
void HeldLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace kvetest
