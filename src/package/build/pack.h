// The archive writer: one "070702" cpio entry per file the source walk
// visits, on the operation's out_stream.
//
// An entry is a 110-byte header of "070702" and thirteen "%08lx" fields
// (inode, mode, uid, gid, nlink, mtime, body size, device >> 8, device & 0xFF,
// rdev >> 8, rdev & 0xFF, name size, check), the name and its NUL, and the
// body, with no padding anywhere. The check is 0 unless the keyword
// file_cksums is set; then a regular file's check is the first four bytes of
// its MD5 read little-endian. The archive ends with an entry "TRAILER!!!" and
// 512 - (bytes_out mod 512) zero bytes (1 to 512). bytes_out counts every
// archive byte of the operation but not the block header line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct fp_ctx;
struct fp_event;
struct entry_header;
struct frec;
struct posix_place;

// Longest entry name an entry may carry (the reader takes at most 1023 bytes
// with the NUL).
inline constexpr std::size_t PACK_NAME_MAX = 1022;
// Bodies of 2 GiB or more do not fit the readers' signed 32-bit sizes.
inline constexpr int64_t PACK_SIZE_LIMIT = int64_t(1) << 31;

// The callback of FPOP_FPBLOCK and FPOP_FPBLOCK_HDRS: begin writes the block
// header (outermost package), control the control directory, entry one entry
// (args: source path, its status, its file record), end the trailer.
int pack_callback(fp_ctx* ctx, int event, const fp_event& args);
// One entry for a file on disk. at: where the caller read its status (NULL:
// found by source). always_body: the body is written even in a headers-only
// package (control files).
void pack_entry(fp_ctx* ctx, const char* source, const char* name, const entry_header* status, bool always_body,
                const posix_place* at = nullptr);
// The check of a regular file (0 for anything else), or -1 after a logged
// failure.
int64_t pack_file_cksum(fp_ctx* ctx, const char* path, const entry_header* status, const posix_place* at = nullptr);
// One entry header and name; status NULL: a regular file readable by its
// owner, one link, every other field 0. size is the body size announced.
// 0, or -1 after a logged error (a name longer than PACK_NAME_MAX).
int cpio_write_header(fp_ctx* ctx, const char* name, const entry_header* status, int64_t size);
void cpio_write_trailer(fp_ctx* ctx);
// Archive bytes on out_stream: pack_write counts them in bytes_out, pack_out
// does not; pack_flush emits the channel's partial block and end mark. A
// failed write is fatal.
void pack_write(fp_ctx* ctx, const void* data, std::size_t n);
void pack_out(fp_ctx* ctx, const void* data, std::size_t n);
void pack_flush(fp_ctx* ctx);
// One list line of FPOP_FILELIST (the path) or FPOP_FILELIST_LONG (with the
// record's attributes that are set).
void pack_list_entry(fp_ctx* ctx, const char* path, const frec* rec);

// The key under which the link table remembers a written entry: the same
// source under the same entry name goes into a package once.
std::string pack_link_key(std::string_view source, std::string_view name);
