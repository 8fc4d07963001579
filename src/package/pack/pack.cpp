// The archive writer.
#include "package/pack/pack.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "package/codec/cpio.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/posix/posix.h"
#include "package/pack/place.h"

namespace {

// Closes the descriptor on every return from pack_entry that follows the open; a negative fd is
// left alone.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// ---- the link table's key -------------------------------------------------------

std::string pack_link_key(std::string_view source, std::string_view name) {
    // The NUL separator keeps the two parts apart: "a"+"bc" and "ab"+"c" give different keys.
    std::string key(source);
    key.push_back('\0');
    key += name;
    return key;
}

// ---- entries ---------------------------------------------------------------------

void pack_entry(fp_ctx* ctx, const char* source, const char* name, const entry_header* status, bool always_body,
                const posix_place* at) {
    // Only directories (0x4000) and regular files (0x8000) become entries; every other type is
    // logged and skipped.
    const int type = status->mode & 0xF000;
    bool header_only = false;
    if (type == 0x4000) {
        header_only = true;
    } else if (type == 0x8000) {
        // Checked before the link table is touched, so an oversized file is never remembered as
        // written.
        if (status->size >= PACK_SIZE_LIMIT) {
            fp_log(ctx, LOG_MSG_ERROR, "%s: file too large (2 GiB or more)", source);
            return;
        }
        // The same file under the same entry name goes in once; a second name
        // of one file still carries the body.
        if (status->nlink >= 2 &&
            hmap_add(&ctx->link_table, pack_link_key(source, name), status->device, status->inode) != nullptr)
            header_only = true;
    } else {
        if (type == 0x2000) fp_log(ctx, LOG_MSG_INFO, "skipping character special: %s", source);
        else if (type == 0x1000) fp_log(ctx, LOG_MSG_INFO, "skipping pipe: %s", source);
        else fp_log(ctx, LOG_MSG_INFO, "skipping unknown file type: %s", source);
        return;
    }

    // The checksum is cleared on a copy; the caller's status stays unchanged.
    entry_header st = *status;
    st.check = 0;
    if (ctx->config.value[KW_file_cksums]) {
        // A negative result drops the entry altogether: no header is written.
        int64_t check = pack_file_cksum(ctx, source, status, at);
        if (check < 0) return;
        st.check = uint32_t(check);
    }
    if (header_only) {
        // Directories and repeated links get a header with a body size of 0.
        cpio_write_header(ctx, name, &st, 0);
        return;
    }

    // Opened before the header is written, so a file that cannot be opened leaves no entry behind.
    int fd = posix_open_regular(source, at);
    if (fd < 0) {
        fp_log(ctx, LOG_MSG_SYSERR, "open: %s: ", source);
        return;
    }
    fd_closer closer{fd};
    if (cpio_write_header(ctx, name, &st, st.size) < 0) return;
    // In a headers-only package the header still announces st.size but no body follows, except for
    // control files (always_body).
    if (ctx->op_code == FPOP_FPBLOCK_HDRS && !always_body) return;

    // The body is exactly the size the header announced, whatever the file
    // does meanwhile, so that the archive stays readable; a file that changed
    // is then an error.
    int tail = 0;
    ioch_md5_ptr md;
    // The digest is kept only when file checksums are on, for the comparison with st.check at the
    // end.
    if (ctx->config.value[KW_file_cksums]) md = ioch_md5_new(&tail);
    int64_t owed = st.size;
    bool changed = false;
    int read_errno = 0;
    for (;;) {
        ssize_t got = ::read(fd, ctx->work_buf.data(), std::size_t(ctx->work_size));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            read_errno = errno;
            break;
        }
        if (got == 0) break;
        std::size_t n = std::size_t(got);
        // A file that grew: only the owed bytes go out and the loop stops; e.g. st.size 100 with
        // 60 written, a read of 50 writes 40 and marks the file changed.
        if (int64_t(n) > owed) {
            n = std::size_t(owed);
            changed = true;
        }
        ioch_md5_update(md.get(), ctx->work_buf.data(), n);
        pack_write(ctx, ctx->work_buf.data(), n);
        owed -= int64_t(n);
        if (changed) break;
    }
    // A file that shrank, or a read error, leaves bytes owed: they are written as zeros so the
    // body still matches the header's size, and a short read without an error counts as a change.
    if (owed > 0) {
        if (!read_errno) changed = true;
        std::memset(ctx->work_buf.data(), 0, ctx->work_buf.size());
        while (owed > 0) {
            std::size_t n = std::size_t(std::min<int64_t>(owed, ctx->work_size));
            pack_write(ctx, ctx->work_buf.data(), n);
            owed -= int64_t(n);
        }
    }
    // Only one message is logged, in the order read error, size change, checksum mismatch; the
    // checksum is compared only when the size held.
    if (read_errno) {
        errno = read_errno;
        fp_log(ctx, LOG_MSG_SYSERR, "read: %s: ", source);
    } else if (changed) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: file changed size", source);
    } else if (md && cpio_check_value(ioch_md5_peek(md.get())) != st.check) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: file changed while it was packed", source);
    }
}

// Attributes equal to -1 are left out; e.g. path "a/b" with file_mode 0644 and nothing else set
// gives the line "a/b m=0644".
void pack_list_entry(fp_ctx* ctx, const char* path, const frec* rec) {
    std::string line = path ? path : "";
    if (ctx->op_code == FPOP_FILELIST_LONG && rec) {
        char buf[48];
        auto put = [&](const char* fmt, int32_t v, bool octal) {
            if (v == -1) return;
            // Octal values are passed as unsigned to match %o.
            if (octal) std::snprintf(buf, sizeof buf, fmt, unsigned(v));
            else std::snprintf(buf, sizeof buf, fmt, v);
            line += buf;
        };
        if (!rec->dest.empty()) line.append(" d=").append(rec->dest);
        put(" m=0%o", rec->file_mode, true);
        put(" M=0%o", rec->dir_mode, true);
        put(" u=%d", rec->file_uid, false);
        put(" U=%d", rec->dir_uid, false);
        put(" g=%d", rec->file_gid, false);
        put(" G=%d", rec->dir_gid, false);
        put(" t=%d", rec->mtime, false);
    }
    line.push_back('\n');
    pack_write(ctx, line.data(), line.size());
}
