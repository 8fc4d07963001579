// The archive writer: one "070702" cpio entry per file the source walk
// visits, on the operation's out_stream.
//
// The entry layout, the archive bytes and the trailer are in
// package/codec/cpio.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/codec/cpio.h"

struct fp_ctx;
struct fp_event;
struct entry_header;
struct frec;
struct posix_place;

// Bodies of 2 GiB or more do not fit the readers' signed 32-bit sizes.
inline constexpr int64_t PACK_SIZE_LIMIT = int64_t(1) << 31;

// One entry for a file on disk. at: where the caller read its status (NULL:
// found by source). always_body: the body is written even in a headers-only
// package (control files).
void pack_entry(fp_ctx* ctx, const char* source, const char* name, const entry_header* status, bool always_body,
                const posix_place* at = nullptr);
// One list line of FPOP_FILELIST (the path) or FPOP_FILELIST_LONG (with the
// record's attributes that are set).
void pack_list_entry(fp_ctx* ctx, const char* path, const frec* rec);

// The key under which the link table remembers a written entry: the same
// source under the same entry name goes into a package once.
std::string pack_link_key(std::string_view source, std::string_view name);
