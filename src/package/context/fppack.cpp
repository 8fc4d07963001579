// The package context: life cycle, setters, and the operation dispatcher.
#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/posix/posix.h"

fp_ctx* fp_new() {
    auto* ctx = new (std::nothrow) fp_ctx;
    if (!ctx) return nullptr;
    try {
        ctx->work_buf.resize(FP_WORK_SIZE);
    } catch (const std::bad_alloc&) {
        delete ctx;
        return nullptr;
    }
    keyw_defaults(&ctx->config);
    return ctx;
}

void fp_free(fp_ctx* ctx) { delete ctx; }  // the members close the channels
void fp_freer::operator()(fp_ctx* ctx) const noexcept { fp_free(ctx); }

void fp_close_input(fp_ctx* ctx) { ctx->input.reset(); }
void fp_close_output(fp_ctx* ctx) { ctx->out_stream.reset(); }
void fp_flush_output(fp_ctx* ctx) { ioch_write(ctx->out_stream.get(), nullptr, 0); }

ioch* fp_temp_output(fp_ctx* ctx) {
    int fd = -1;
    auto name = fp_tempfile("fpop", &fd);
    if (!name) return nullptr;
    fp_log(ctx, LOG_MSG_INFO, "tmpfile: %s", name->c_str());
    ioch* ch = ioch_fd_init(fd);
    if (!ch) ::close(fd);
    return ch;
}

void fp_set_input(fp_ctx* ctx, ioch* ch) { ctx->input.reset(ch); }
void fp_set_output(fp_ctx* ctx, ioch* ch) { ctx->out_stream.reset(ch); }
void fp_set_op(fp_ctx* ctx, int code, uint32_t flags) {
    ctx->op_code = code;
    ctx->op_flags = flags;
}
void fp_get_op(const fp_ctx* ctx, int* code, uint32_t* flags) {
    if (code) *code = ctx->op_code;
    if (flags) *flags = ctx->op_flags;
}
void fp_set_subop(fp_ctx* ctx, int index) { ctx->subop = index; }
void fp_set_out_modifiers(fp_ctx* ctx, uint32_t value) { ctx->out_modifiers = value; }
void fp_set_override(fp_ctx* ctx, const char* text) {
    if (text) ctx->override = text;
    else ctx->override.reset();
}
void fp_set_fpsize(fp_ctx* ctx, int64_t size) { ctx->fpsize = size; }
void fp_set_archive_index(fp_ctx* ctx, int n) { ctx->archive_index = n; }
void fp_set_since(fp_ctx* ctx, int32_t seconds) { ctx->since = seconds; }
int64_t fp_get_total(const fp_ctx* ctx) { return ctx->total; }

std::string fp_take_log(fp_ctx* ctx) {
    std::string out = std::move(ctx->log);
    ctx->log.clear();
    return out;
}

void fp_get_bits(const fp_ctx* ctx, const uint32_t** words, int* count) {
    bool none = ctx->bits_words.empty() || ctx->bits_count <= 0;
    if (words) *words = none ? nullptr : ctx->bits_words.data();
    if (count) *count = none ? 0 : ctx->bits_count;
}

void fp_set_bits(fp_ctx* ctx, const uint32_t* words, int count) {
    if (!words || count <= 0) {
        ctx->bits_words.clear();
        ctx->bits_max = -1;
        return;
    }
    ctx->bits_words.assign(words, words + count);
    ctx->bits_max = count * 32 - 1;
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
    });
    if (abandoned) return abandoned == 2 ? ctx->status : 1;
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
