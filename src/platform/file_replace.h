// Replacing a file's whole content so that a failure at any point (a full
// disk, a crash, a killed process) leaves either the old file or the new one,
// never a truncated mixture.
#pragma once

#include <string_view>

namespace plat {

// Writes data to a temporary file in the same folder, flushes it to disk and
// renames it over path. An existing file keeps its mode (and, where the
// process may, its owner); a symbolic link is followed and its target
// replaced. A new file is created with the default mode. A read-only file is
// refused with error 5, as NT refuses to open it for writing.
// 0 on success; -1 with the Win32 last error set, the old file untouched.
int file_replace(std::string_view path, std::string_view data);

}  // namespace plat
