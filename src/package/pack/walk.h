// The source walk: the driver of the source-side operations (codes 10 to 17).
// It reads the definition text from ctx->input, prepares the walk (override
// text, relative source directory, the src_before script) and feeds the
// operation's callback with begin, control, one entry per file or directory
// of the file list, and end. The callback decides what comes of it: a
// package, a size, a preview or a file list.
//
// Every operation reads its definition afresh: the file list, the name lists,
// the link set and the archive byte count start empty.
#pragma once

#include <string>
#include <string_view>

#include "package/format/glob_match.h"

struct fp_ctx;
struct fp_event;
struct frec;
struct entry_header;
struct posix_status;

// Longest path the walk reads or builds.
inline constexpr std::size_t WALK_PATH_MAX = 1023;
// Directories below a listed path are entered to this depth.
inline constexpr int WALK_DEPTH_MAX = 50;

void fp_walk(fp_ctx* ctx);
// One path of the list (pruned, its status read, handed to the callback,
// descended into when the record or the keyword descend_dirs asks).
void walk_path(fp_ctx* ctx, const std::string& path, frec* rec);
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

// The callbacks of FPOP_SIZE and FPOP_SIZE_ALT, FPOP_PREVIEW, and
// FPOP_FILELIST and FPOP_FILELIST_LONG.
int size_callback(fp_ctx* ctx, int event, const fp_event& args);
int preview_callback(fp_ctx* ctx, int event, const fp_event& args);
int filelist_callback(fp_ctx* ctx, int event, const fp_event& args);

// Nested packages are named and kept but never built here: -1.
int nested_package(fp_ctx* ctx, const char* name);
