// The package context: life cycle, channels, setters and getters.
#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/context/replacements.h"
#include "package/context/script.h"
#include "package/posix/posix.h"

// Allocation failure of the context or of its work buffer yields null rather than an exception.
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
    // On the fatal path, pending files are flushed with ending set, so a failed rename is logged
    // and marks the status but does not abandon a second time.
    ctx->flush_pending = [](fp_ctx* c) { fp_flush_replacements(c, true); };
    return ctx;
}

fp_ctx::~fp_ctx() = default;

void fp_free(fp_ctx* ctx) { delete ctx; }  // the members close the channels
void fp_freer::operator()(fp_ctx* ctx) const noexcept { fp_free(ctx); }

void fp_close_input(fp_ctx* ctx) { ctx->input.reset(); }
void fp_close_output(fp_ctx* ctx) { ctx->out_stream.reset(); }
// Writing zero bytes from a null buffer is how the channel is told to flush.
void fp_flush_output(fp_ctx* ctx) { ioch_write(ctx->out_stream.get(), nullptr, 0); }

ioch* fp_temp_output(fp_ctx* ctx) {
    int fd = -1;
    auto name = fp_tempfile("fpop", &fd);
    if (!name) return nullptr;
    fp_log(ctx, LOG_MSG_INFO, "tmpfile: %s", name->c_str());
    ioch* ch = ioch_fd_init(fd);
    // When the channel cannot be made, the descriptor is closed, but the file, whose name was
    // already logged, stays on disk.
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
    // A moved-from string is in a valid but unspecified state; clearing it guarantees that the
    // next operation starts with an empty log.
    ctx->log.clear();
    return out;
}

void fp_get_bits(const fp_ctx* ctx, const uint32_t** words, int* count) {
    // bits_count is kept apart from the vector's size, so either an empty vector or a count of
    // zero or less reports no bits.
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
    // bits_max is the highest valid bit index, for example 63 for 2 words; -1 means no bits.
    ctx->bits_max = count * 32 - 1;
}
