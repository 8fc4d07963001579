// Where a walked file goes: its status as the archive writes it, its path
// joined to the relative source directory, and its entry name and status as
// an install would place it. The walk, the callbacks and the control
// directory's writer all ask.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct fp_ctx;
struct frec;
struct entry_header;
struct posix_status;

// Longest path the walk reads or builds.
inline constexpr std::size_t WALK_PATH_MAX = 1023;

// Where an install puts a walked file: the entry's status (mode, owner, group
// and time from the record or the keywords) and name; -1 when the name would
// be empty.
int map_destination(fp_ctx* ctx, const entry_header& source_status, const frec* rec, const std::string& source,
                    entry_header* entry, std::string* name);
// path joined to the relative source directory when it is set and path is
// relative (neither '/' first nor ':' second); false after an error when the
// result would be longer than WALK_PATH_MAX.
bool walk_join_relative(fp_ctx* ctx, std::string_view path, std::string* out);

// A file's status as the archive writes it (16-bit inode, owner, group and
// link count, a 32-bit time).
entry_header walk_entry_status(const posix_status& st);
