// Directory listing for the requests that list a folder: a handle over the
// platform's directory search, one entry current at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dirsearch.h"

struct mp_dir {
    std::unique_ptr<plat::DirSearch> search;
    plat::FindData current;
};
// nullptr when nothing matches; the first entry is current.
mp_dir* mp_opendir(const char* pattern);
// The next entry is current; at the end the handle is freed and nullptr
// returned (the caller must not close it then).
mp_dir* mp_readdir(mp_dir* dir);
int mp_closedir(mp_dir* dir);
// Copies the current entry's name, its directory bit (0x10 or 0) and size.
int mp_direntry(const mp_dir* dir, std::string* name, int* is_dir, uint32_t* size);
