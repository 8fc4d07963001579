// Another program's hold on a file's lock, taken as every writer of the
// system takes it (flock on a descriptor of its own), and a watch that
// tells when some other program opens the file: a writer about to wait for
// the lock has then come to it.
#pragma once

#include <string>

namespace kvetest {

class HeldLock {
public:
    // Takes the lock of the file at the native path (which must exist) and
    // starts watching its opens.
    explicit HeldLock(const std::string& native);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    // True once the file was opened by someone else since the watch began,
    // false when it was not within seconds.
    bool wait_opened(int seconds = 30);
    // Lets go of the lock (the watch stays).
    void release();

private:
    int fd_ = -1;
    int watch_ = -1;
};

}  // namespace kvetest
