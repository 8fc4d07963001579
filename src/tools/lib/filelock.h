// An advisory lock (flock) on a file that a tool reads whole and then
// replaces, held from the read to the replacement, so that tools changing
// the same file at once each take effect in turn and none loses another's
// change. The replacement renames a new file over the old one: a waiter that
// then gets the lock on the old file sees the name now stands for another
// file and locks that one instead.
#pragma once

#include <string_view>
#include <sys/stat.h>

#include "platform/unique_fd.h"

// Whether two statuses are of one file.
inline bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class FileLock {
public:
    // Holds nothing.
    FileLock() = default;
    // Waits for and takes the lock on the regular file path names, found as
    // the tools find every file: a link is followed only while it stays
    // inside the drive, so nothing outside is ever locked or waited on. A
    // file that cannot be opened is not locked: reading it fails anyway.
    explicit FileLock(std::string_view path);
    FileLock(FileLock&&) = default;
    FileLock& operator=(FileLock&&) = default;

    bool held() const { return bool(fd_); }
    // The locked file, open for reading (-1 when none is held), and its status.
    int fd() const { return fd_.get(); }
    const struct stat& file() const { return st_; }

private:
    plat::UniqueFd fd_;
    struct stat st_ {};
};
