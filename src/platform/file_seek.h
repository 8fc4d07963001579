// Moving a file's position (SetFilePointer), for files that are written at
// chosen offsets rather than only appended to.
#pragma once

#include <cstdint>

namespace plat {

inline constexpr int FILE_BEGIN = 0;
inline constexpr int FILE_CURRENT = 1;
inline constexpr int FILE_END = 2;

// The new position from the file's start, or -1 with the last error set.
int64_t file_seek(int fd, int64_t offset, int origin);

}  // namespace plat
