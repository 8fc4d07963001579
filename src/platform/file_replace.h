// Replacing a file's whole content so that a failure at any point (a full
// disk, a crash, a killed process) leaves either the old file or the new one,
// never a truncated mixture.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// A new content for a file, written to a temporary file in the same folder and
// renamed over the file only by commit(). An existing file keeps its mode
// (and, where the process may, its owner); a symbolic link is followed and its
// target replaced. A new file is created with the default mode. A read-only
// file is refused with error 5, as NT refuses to open it for writing. A
// replacement that is never committed is removed: the old file stays.
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement() { abort(); }
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Creates the temporary file for path. 0, or -1 with the last error set.
    int begin(std::string_view path);
    // The temporary file's descriptor (write only), -1 before begin().
    int fd() const { return fd_; }
    // Flushes the temporary file to disk and renames it over the target.
    // 0, or -1 with the last error set and the temporary file removed.
    int commit();
    // Removes the temporary file; the target is not touched.
    void abort();

private:
    int fd_ = -1;
    std::string temp_, target_, dir_;
};

// The whole content at once: begin, write data, commit.
// 0 on success; -1 with the Win32 last error set, the old file untouched.
int file_replace(std::string_view path, std::string_view data);

}  // namespace plat
