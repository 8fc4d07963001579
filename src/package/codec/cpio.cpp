// Archive bytes on out_stream, the cpio entry header and trailer, and the
// check value of a file.
#include "package/codec/cpio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/posix/posix.h"

namespace {

// The header is six bytes of magic and thirteen 8-digit hex fields: 6 + 13 * 8 = 110.
constexpr std::size_t HEADER_SIZE = 110;
constexpr std::size_t TRAILER_BLOCK = 512;

// Closes the descriptor on every return of pack_file_cksum.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// Sign-extends a 16-bit field into the 32 bits the header writes.
unsigned long wide16(int16_t v) { return static_cast<unsigned long>(uint32_t(int32_t(v))); }

}  // namespace

// ---- archive bytes ---------------------------------------------------------------

void pack_out(fp_ctx* ctx, const void* data, std::size_t n) {
    if (n == 0) return;
    // ioch_write answers the byte count on success, so any other answer, -1 included, is a write
    // error.
    if (ioch_write(ctx->out_stream.get(), data, n) != long(n))
        fp_log(ctx, LOG_MSG_FATAL, "out_stream write error (cnt=%d)", int(n));
}

void pack_write(fp_ctx* ctx, const void* data, std::size_t n) {
    if (n == 0) return;
    // Only bytes written through here count toward the trailer's padding.
    ctx->bytes_out += int64_t(n);
    pack_out(ctx, data, n);
}

void pack_flush(fp_ctx* ctx) {
    // The empty write makes the channel send its partial block and its end mark.
    if (ioch_write(ctx->out_stream.get(), nullptr, 0) < 0) fp_log(ctx, LOG_MSG_FATAL, "out_stream write error (cnt=0)");
}

// ---- headers and the trailer -------------------------------------------------------

int cpio_write_header(fp_ctx* ctx, const char* name, const entry_header* status, int64_t size) {
    std::string_view n = name ? name : "";
    // Only one leading "./" is removed, before the length check. So "./bin/x" is stored as "bin/x"
    // with a name size of 6.
    if (n.substr(0, 2) == "./") n.remove_prefix(2);
    if (n.size() > PACK_NAME_MAX) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: name too long", std::string(n).c_str());
        return -1;
    }
    entry_header fallback;
    if (!status) {
        // 0x8100 is a regular file with only the owner's read bit.
        fallback.mode = 0x8100;
        fallback.nlink = 1;
        status = &fallback;
    }
    // The buffer has one byte more than the header for the NUL that snprintf writes, which the
    // resize drops again.
    std::string out(HEADER_SIZE + 1, '\0');
    // mtime and size are cut to their low 32 bits. uid, gid and nlink are sign-extended, so -1
    // prints as ffffffff.
    std::snprintf(out.data(), out.size(),
                  "070702%08lx%08lx%08lx%08lx%08lx%08lx%08lx%08lx%08lx%08lx%08lx%08lx%08lx",
                  static_cast<unsigned long>(status->inode), static_cast<unsigned long>(status->mode),
                  wide16(status->uid), wide16(status->gid), wide16(status->nlink),
                  static_cast<unsigned long>(uint32_t(status->mtime)), static_cast<unsigned long>(uint32_t(size)),
                  static_cast<unsigned long>(status->device >> 8), static_cast<unsigned long>(status->device & 0xFF),
                  static_cast<unsigned long>(status->rdev >> 8), static_cast<unsigned long>(status->rdev & 0xFF),
                  static_cast<unsigned long>(n.size() + 1), static_cast<unsigned long>(status->check));
    out.resize(HEADER_SIZE);
    out.append(n);
    out.push_back('\0');
    pack_write(ctx, out.data(), out.size());
    return 0;
}

void cpio_write_trailer(fp_ctx* ctx) {
    cpio_write_header(ctx, "TRAILER!!!", nullptr, 0);
    // Always some padding, a whole block when the count is already even.
    std::size_t pad = TRAILER_BLOCK - std::size_t(ctx->bytes_out % int64_t(TRAILER_BLOCK));
    static const char zeros[TRAILER_BLOCK] = {};
    pack_write(ctx, zeros, pad);
}

// ---- the check value -----------------------------------------------------------------

int64_t pack_file_cksum(fp_ctx* ctx, const char* path, const entry_header* status, const posix_place* at) {
    // Only the file type bits are compared. Anything but a regular file gets check 0 without being
    // opened.
    if ((status->mode & 0xF000) != 0x8000) return 0;
    int fd = posix_open_regular(path ? path : "", at);
    if (fd < 0) {
        fp_log(ctx, LOG_MSG_SYSERR, "open: %s: ", path);
        return -1;
    }
    fd_closer closer{fd};
    int tail = 0;
    ioch_md5_ptr md = ioch_md5_new(&tail);
    if (!md) {
        fp_log(ctx, LOG_MSG_FATAL, "out of memory.");
        return -1;
    }
    for (;;) {
        ssize_t got = ::read(fd, ctx->work_buf.data(), std::size_t(ctx->work_size));
        // A read interrupted by a signal is retried. Other errors give -1, and the guard still
        // closes the descriptor.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            fp_log(ctx, LOG_MSG_SYSERR, "read: %s: ", path);
            return -1;
        }
        if (got == 0) break;
        // The file is read in chunks of work_size bytes through the context's work buffer.
        ioch_md5_update(md.get(), ctx->work_buf.data(), std::size_t(got));
    }
    return int64_t(cpio_check_value(ioch_md5_peek(md.get())));
}
