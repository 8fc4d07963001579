// Free space on a drive (GetDiskFreeSpace): what an unprivileged writer may
// still use on the file system that holds the drive's mapped root folder.
#pragma once

#include <cstdint>

namespace plat {

// The free bytes of drive (a letter, either case): f_bavail × f_frsize of the
// drive's root. false with the last error set when the drive is unmapped (3)
// or the file system cannot be asked.
bool disk_free_space(char drive, uint64_t& free_bytes);

}  // namespace plat
