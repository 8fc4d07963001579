// The operation dispatcher and its table of drivers, and the public entry
// points. The source walk (codes 10 to 17) and the unpacker (codes 20 to 27)
// plug their drivers, per-entry callbacks and finishing steps in here; a code
// whose driver is still NULL fails with status 1 and says so in the log.
#include "package/ops/fp_ops.h"

#include <new>

#include "package/codec/defn.h"
#include "package/context/fp_log.h"
#include "package/context/replacements.h"
#include "package/pack/pack.h"
#include "package/install/unpack.h"
#include "package/ops/copy.h"
#include "package/pack/callbacks.h"
#include "package/pack/walk.h"

namespace {

const fp_op_entry g_ops[] = {
    {FPOP_FPBLOCK, "fpblock", fp_walk, pack_callback, nullptr},
    {FPOP_PREVIEW, "preview", fp_walk, preview_callback, nullptr},
    {FPOP_FILELIST, "filelist", fp_walk, filelist_callback, nullptr},
    {FPOP_FILELIST_LONG, "filelist_long", fp_walk, filelist_callback, nullptr},
    {FPOP_SIZE, "size", fp_walk, size_callback, nullptr},
    {FPOP_SIZE_ALT, "size", fp_walk, size_callback, nullptr},
    {FPOP_FPBLOCK_HDRS, "fpblock_hdrs", fp_walk, pack_callback, nullptr},
    {FPOP_PARSE, "parse", fp_walk, nullptr, nullptr},
    {FPOP_INSTALL, "install", fp_unpack, unpack_install, nullptr},
    {FPOP_UNINSTALL, "uninstall", fp_unpack, unpack_uninstall, nullptr},
    {FPOP_LIST, "list", fp_unpack, unpack_list, fp_flush_output},
    {FPOP_LIST_BITS, "list_bits", fp_unpack, unpack_list_bits, nullptr},
    {FPOP_ARCHIVE_SIZE, "archive_size", fp_unpack, unpack_archive_size, nullptr},
    {FPOP_COPY, "copy", fp_unpack, unpack_copy, pack_flush},
    {FPOP_COPY_HDRS, "copy_hdrs", fp_unpack, unpack_copy_hdrs, pack_flush},
    {FPOP_CNTL_ONLY, "cntl_only", fp_unpack, nullptr, nullptr},
};

}  // namespace

const fp_op_entry* fp_op_lookup(int code) {
    for (const auto& op : g_ops)
        if (op.code == code) return &op;
    return nullptr;
}

int fp_run_op(fp_ctx* ctx, int code, uint32_t flags) {
    ctx->op_code = code;
    ctx->op_flags = flags;
    bool refused = false;
    int abandoned = fp_protect(ctx, [&] {
        const fp_op_entry* op = fp_op_lookup(code);
        if (!op) {
            refused = true;
            fp_log(ctx, LOG_MSG_ERROR, "unknown code (%d)", code);
            return;
        }
        if (!op->driver) {
            // Never reported as done: an operation this build cannot carry
            // out fails.
            fp_log(ctx, LOG_MSG_FATAL, "%s: operation not available in this build (code %d)", op->name, code);
        }
        ctx->callback = op->callback;
        if (code == FPOP_SIZE || code == FPOP_SIZE_ALT || code == FPOP_ARCHIVE_SIZE) ctx->total = 0;
        op->driver(ctx);
        if (op->finish) op->finish(ctx);
        // Nothing the operation wrote waits past its end.
        fp_flush_replacements(ctx);
    });
    if (abandoned) {
        // Ended early (on purpose, or by a fatal error after the fatal
        // path's own flush): whatever was written since goes in place, and
        // each failure is told.
        fp_flush_replacements(ctx, true);
        return abandoned == 2 ? ctx->status : 1;
    }
    return refused ? 1 : ctx->status;
}

int fp_fpblock(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_FPBLOCK, flags); }
int fp_preview(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_PREVIEW, flags); }
int fp_filelist(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_FILELIST, flags); }
int fp_filelist_long(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_FILELIST_LONG, flags); }
int fp_size(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_SIZE, flags); }
int fp_size_alt(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_SIZE_ALT, flags); }
int fp_fpblock_hdrs(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_FPBLOCK_HDRS, flags); }
int fp_install(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_INSTALL, flags); }
int fp_uninstall(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_UNINSTALL, flags); }
int fp_list(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_LIST, flags); }
int fp_list_bits(fp_ctx* ctx, uint32_t flags) { return fp_run_op(ctx, FPOP_LIST_BITS, flags); }

int fp_parse_config(fp_ctx* ctx, std::unique_ptr<fp_snapshot>* out) {
    int status = fp_run_op(ctx, FPOP_PARSE, 0);
    if (status != 0) return status;
    try {
        auto snap = std::make_unique<fp_snapshot>();
        fp_snapshot_version(ctx, snap.get(), nullptr);
        *out = std::move(snap);
        return 0;
    } catch (const std::bad_alloc&) {
        fp_log_append(ctx->log, LOG_MSG_INFO, "out of memory.");
        return 1;
    }
}

void fp_restore_config(fp_ctx* ctx, const fp_snapshot& snapshot) {
    ctx->config = snapshot.config;
    ctx->frecs = snapshot.frecs;
    ctx->nested = snapshot.nested;
    ctx->prune = snapshot.prune;
}

int fp_write_definition(fp_ctx* ctx, const fp_snapshot& snapshot) {
    fp_restore_config(ctx, snapshot);
    return fp_protect(ctx, [&] { defn_write(ctx); }) ? 1 : 0;
}

void fp_snapshot_version(fp_ctx* ctx, fp_snapshot* snapshot, const char* version) {
    if (version) ctx->config.version = std::string(KEYW_SIGNATURE) + version;
    snapshot->config = ctx->config;
    snapshot->frecs = ctx->frecs;
    snapshot->nested = ctx->nested;
    snapshot->prune = ctx->prune;
}
