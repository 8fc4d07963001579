// The engine's small platform routines: the same-file test of the pre-install
// checks, the platform prefix in front of entry names, the deletion of a
// file that may be read-only, and the rm_extraneous sweep.
#pragma once

#include <cstddef>
#include <string>

struct fp_ctx;
struct entry_header;

// Longest path a prefix join makes.
inline constexpr std::size_t MD_PATH_MAX = 1023;

// 1 when the existing file counts as the entry already in place: the same
// owner read and write bits, the same size, and times at most one second
// apart. A time one second off is set to the entry's in *existing.
int md_same_file(fp_ctx* ctx, const char* name, entry_header* existing, const entry_header* entry);
// Puts the keyword nt_platform_prefix and one '/' in front of path; -1 (path
// unchanged) when the result would be longer than 1023 characters, 0 else
// (also without the keyword).
int md_platform_path(fp_ctx* ctx, std::string& path);
// Deletes a file, making a read-only one writable first; a symbolic link is
// removed itself and what it points at is never touched. 0 or -1.
int md_unlink(const char* path);
// prefix, one '/' and path (no second '/' when path begins with one); -1
// and path unchanged when the result would be longer than MD_PATH_MAX.
int unpack_join_prefix(std::string& path, const char* prefix);

// The rm_extraneous sweep is in package/install/sweep.h.
