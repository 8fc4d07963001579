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
#include "package/pack/place.h"

struct fp_ctx;
struct fp_event;
struct frec;
struct entry_header;
struct posix_status;

// Directories below a listed path are entered to this depth.
inline constexpr int WALK_DEPTH_MAX = 50;

void fp_walk(fp_ctx* ctx);
// One path of the list (pruned, its status read, handed to the callback,
// descended into when the record or the keyword descend_dirs asks).
void walk_path(fp_ctx* ctx, const std::string& path, frec* rec);
// Where a walked file goes: package/pack/place.h; the callbacks of the
// source-side operations: package/pack/callbacks.h.

// Nested packages are named and kept but never built here: -1.
int nested_package(fp_ctx* ctx, const char* name);
