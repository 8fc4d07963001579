// The engine's small POSIX layer: open in binary mode through the platform's
// drive mapping, directory enumeration over the platform's find-first and
// find-next, and the input and output filter hooks, which do nothing here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dirsearch.h"

struct fp_ctx;
struct ioch;

// open(2) flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND,
// O_EXCL, O_NOFOLLOW) on a Windows-style path; mode's read and write bits
// apply on creation. The descriptor, or -1 with errno set.
int posix_open(const char* path, int flags, int mode);
// errno for the platform's last error (its Win32 code turned back), or
// fallback when there is no better one.
int posix_errno(int fallback);
// Writes all n bytes; n, or -1 with errno set.
long posix_write(int descriptor, const void* data, std::size_t n);

struct posix_dirent {
    uint16_t d_namlen = 0;
    std::string d_name;  // at most 255 characters
};
struct posix_dir {
    std::unique_ptr<plat::DirSearch> search;  // NULL once the search has ended
    posix_dirent current;
    plat::FindData find;  // the next entry to hand out
};
// Every name of the directory ("." and ".." included, in the platform's
// order); NULL when the directory cannot be searched.
posix_dir* posix_opendir(const char* directory);
// The next entry, or NULL after the last (and on every later call).
posix_dirent* posix_readdir(posix_dir* dir);
int posix_closedir(posix_dir* dir);

// Filter programs named by a block header's "pre=" field or the keyword
// postproc are never run on this platform.
int posix_start_preproc(fp_ctx* ctx, const char* program);
ioch* posix_start_postproc(fp_ctx* ctx);
