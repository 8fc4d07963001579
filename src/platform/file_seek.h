// Positions in a file (SetFilePointer), for files that are read or written
// at chosen offsets rather than from start to end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

inline constexpr int FILE_BEGIN = 0;
inline constexpr int FILE_CURRENT = 1;
inline constexpr int FILE_END = 2;

// The new position from the file's start, or -1 with the last error set.
int64_t file_seek(int fd, int64_t offset, int origin);

// Reads exactly len bytes at offset, without moving the position (retrying
// short counts): true, or false at the end or on an error.
bool file_read_at(int fd, void* buf, std::size_t len, int64_t offset);
// The size of an open regular file; -1 for anything else or on an error.
int64_t file_size(int fd);

}  // namespace plat
