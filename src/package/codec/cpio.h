// Archive bytes on the operation's out_stream and the "070702" cpio entry
// header, which the archive writer, the definition writer and the copies of a
// package all write.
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

#include "package/channel/ioch.h"

struct fp_ctx;
struct entry_header;
struct posix_place;

// Longest entry name an entry may carry (the reader takes at most 1023 bytes
// with the NUL).
inline constexpr std::size_t PACK_NAME_MAX = 1022;

// Archive bytes on out_stream: pack_write counts them in bytes_out, pack_out
// does not; pack_flush emits the channel's partial block and end mark. A
// failed write is fatal.
void pack_write(fp_ctx* ctx, const void* data, std::size_t n);
void pack_out(fp_ctx* ctx, const void* data, std::size_t n);
void pack_flush(fp_ctx* ctx);

// One entry header and name; status NULL: a regular file readable by its
// owner, one link, every other field 0. size is the body size announced.
// 0, or -1 after a logged error (a name longer than PACK_NAME_MAX).
int cpio_write_header(fp_ctx* ctx, const char* name, const entry_header* status, int64_t size);
void cpio_write_trailer(fp_ctx* ctx);

// The check value of an MD5: its first four bytes read little-endian.
inline uint32_t cpio_check_value(const ioch_digest& d) {
    return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
}
// The check of a regular file (0 for anything else), or -1 after a logged
// failure.
int64_t pack_file_cksum(fp_ctx* ctx, const char* path, const entry_header* status, const posix_place* at = nullptr);
