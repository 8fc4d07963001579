// The one lock that every read-change-write of a file holds, from the read to
// the replacement: the INI library's loads for a change (so the agent's
// configuration writes and the INI tools), the private-profile set, and the
// text tools' edits in place. Writers of one file at once then take effect
// one after the other, and none works on a copy that another replaces. A load
// only to read takes none: a replacement is atomic, so a reader sees the old
// file or the new one.
//
// It is an advisory lock (flock) on the file itself, taken through a
// descriptor open for reading, so whoever can read a file can take it: a
// writer therefore never waits for ever. The tools wait at most
// TOOL_LOCK_WAIT, the agent and the private-profile set at most
// AGENT_LOCK_WAIT, and then write nothing. A writer replaces the file by
// renaming a new one over it: a waiter that then gets the lock on the old
// file sees the name now stands for another file and locks that one instead.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "platform/unique_fd.h"

namespace plat {

// How long a configuration tool waits for a lock before it gives up.
inline constexpr std::chrono::seconds TOOL_LOCK_WAIT{30};
// How long the agent (and any writer inside a longer-lived program) waits.
inline constexpr std::chrono::seconds AGENT_LOCK_WAIT{5};

// Whether two statuses are of one file.
inline bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class FileLock {
public:
    // Holds nothing.
    FileLock() = default;
    // Takes the lock on the regular file path names, found as every file is
    // found (a link is followed only while it stays inside the drive, so
    // nothing outside is ever locked or waited on), waiting at most wait.
    // Not held when the file cannot be opened (the last error says why: a
    // write of it fails anyway), or when another program held the lock for
    // the whole wait (ERR_LOCK_VIOLATION; timed_out()).
    FileLock(std::string_view path, std::chrono::milliseconds wait);
    FileLock(FileLock&&) = default;
    FileLock& operator=(FileLock&&) = default;

    bool held() const { return bool(fd_); }
    bool timed_out() const { return timed_out_; }
    // The locked file, open for reading (-1 when none is held), and its status.
    int fd() const { return fd_.get(); }
    const struct stat& file() const { return st_; }
    // The locked file's whole content, read from its start; nullopt with the
    // last error set when it cannot be read (or none is held).
    std::optional<std::string> read_all() const;

private:
    UniqueFd fd_;
    struct stat st_ {};
    bool timed_out_ = false;
};

}  // namespace plat
