// A file's new content written beside it and put in place only when whole.
//
// The content goes to a new temporary file in the target's own directory
// (created exclusively, never through a link); its read-only state and times
// are set on the descriptor; commit() renames it over the target. Until then
// the target is untouched, and a staged file that is never committed (an
// error, an abandoned operation) is removed: a failure never loses the old
// file and never leaves a partial one under the target's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class staged_file {
public:
    explicit staged_file(std::string target) : target_(std::move(target)) {}
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;
    ~staged_file() { discard(); }

    // Creates the temporary file. The descriptor, or -1 with errno set
    // (EBUSY when the target is held by a running program).
    int open();
    int fd() const { return fd_; }
    const std::string& target() const { return target_; }
    const std::string& temp_path() const { return temp_; }
    // All n bytes; 0, or -1 with errno set.
    int write(const void* data, std::size_t n);
    // The new file's state: read-only unless writable; access time now and
    // modification time mtime (none when mtime is -1). 0, or -1 with errno.
    int finish(bool writable, int64_t mtime);
    // Closes the file and renames it over the target (a read-only target is
    // made writable first, and read-only again when the rename fails). 0; or
    // -1 with errno set, the target as it was and the staged file kept, so
    // that the caller may move a busy target aside and commit again.
    int commit();
    // Removes the staged file; the target is not touched.
    void discard();

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
};
