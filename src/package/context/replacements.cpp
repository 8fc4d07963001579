/*
 * Commits each finished file update either at once or through the context's batch. The batch is
 * put in place when it fills, when the engine asks, or when a path about to be used leads to the
 * old file of a pending entry. Rename failures from a flush become log lines, and only the last of
 * them can abandon the operation.
 */
#include "package/context/replacements.h"

#include <sys/stat.h>

#include <cerrno>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/posix/posix.h"
#include "platform/error.h"

int fp_commit_replacement(fp_ctx* ctx, std::unique_ptr<plat::FileUpdate> update, const std::string& path) {
    if (ctx->folders.commit_at_once) return update->commit();
    auto& batch = ctx->folders.replaced;
    if (batch.commit(std::move(update), path) != 0) return -1;
    // A full batch is flushed at once, and its failures are reported here.
    if (batch.full()) fp_flush_replacements(ctx);
    return 0;
}

void fp_flush_replacements(fp_ctx* ctx, bool ending) {
    // Every pending file is dealt with before the first report, which may
    // abandon the operation.
    const auto failures = ctx->folders.replaced.flush();
    // Every failure but the last is only appended. The last goes through fp_log, so that
    // stop_on_error abandons only after every line has been written; for example, with three
    // failures the first two are appended and the third is logged.
    for (std::size_t i = 0; i < failures.size(); ++i) {
        plat::set_last_error(failures[i].error);
        // Set just before the append, which reads errno for the error text.
        errno = posix_errno(EIO);
        if (ending || i + 1 < failures.size()) {
            fp_log_append(ctx->log, LOG_MSG_SYSERR, "rename: %s: ", failures[i].label.c_str());
            // A fatal status of 1 is kept and not lowered to 2.
            if (ctx->status != 1) ctx->status = 2;
        } else {
            fp_log(ctx, LOG_MSG_SYSERR, "rename: %s: ", failures[i].label.c_str());
        }
    }
}

void fp_flush_replacement_of(fp_ctx* ctx, const std::string& path) {
    if (ctx->folders.replaced.empty()) return;
    posix_status ps;
    if (posix_stat(path, true, &ps) != 0) return;
    struct stat st {};
    st.st_dev = dev_t(ps.device);
    st.st_ino = ino_t(ps.inode);
    // Matched by device and inode, so a different path that leads to the same file still counts.
    if (ctx->folders.replaced.holds(st)) fp_flush_replacements(ctx);
}
