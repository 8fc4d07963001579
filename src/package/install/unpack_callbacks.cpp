// The read-only callbacks of the unpacker: list lines, the selection bitmask
// and the size total. The copies into a new package stand above both the
// unpacker and the archive writer (package/ops/copy.h).
#include <new>
#include <string>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/install/unpack_callbacks.h"
#include "package/install/unpack_read.h"

namespace {

void write_out(fp_ctx* ctx, const std::string& text) {
    if (ctx->out_stream && !text.empty()) ioch_write(ctx->out_stream.get(), text.data(), text.size());
}

}  // namespace

// With no bitmask every entry is selected; otherwise entry n is bit n%32 of word n/32 (entry 37:
// word 1, bit 5), and an index past bits_max or past the given words is not selected.
bool unpack_selected(const fp_ctx* ctx) {
    if (ctx->bits_words.empty()) return true;
    const int32_t n = ctx->entry_index;
    if (n < 0 || n > ctx->bits_max || std::size_t(n / 32) >= ctx->bits_words.size()) return false;
    return (ctx->bits_words[std::size_t(n / 32)] >> (n % 32)) & 1u;
}

int unpack_list(fp_ctx* ctx, int event, const fp_event& args) {
    if (event != FP_EV_ENTRY && event != FP_EV_CONTROL) return 0;
    entry_header* hdr = args.header;
    const std::string name = args.name ? args.name : "";
    // rfind yields npos for a name without '/', and npos + 1 wraps to 0, so the whole name is
    // compared with "cntl".
    if (event == FP_EV_CONTROL && (ctx->op_flags & FP_OPF_PRINT_KEYWORDS) &&
        name.substr(name.rfind('/') + 1) == "cntl") {
        std::string text;
        if (prt_keywlist(&ctx->config, &text) == 0) write_out(ctx, text);
    }
    if (unpack_selected(ctx)) write_out(ctx, unpack_list_line(*hdr, name.c_str()));
    // The bodies of control entries belong to the control-directory reader.
    if (event == FP_EV_ENTRY) unpack_skip_body(ctx, hdr);
    return 0;
}

// Marks each entry read: the mask grows to cover entry n (n=40 needs 2 words, bit 8 of word 1),
// and bits_count is set to the word count, not the entry count.
int unpack_list_bits(fp_ctx* ctx, int event, const fp_event& args) {
    if (event != FP_EV_ENTRY) return 0;
    const int32_t n = ctx->entry_index;
    if (n >= 0) {
        const std::size_t words = std::size_t(n) / 32 + 1;
        if (ctx->bits_words.size() < words) {
            try {
                ctx->bits_words.resize(words, 0);
            } catch (const std::bad_alloc&) {
                fp_log(ctx, LOG_MSG_FATAL, "out of memory: bitmask");
            }
            ctx->bits_count = int32_t(words);
        }
        ctx->bits_words[std::size_t(n) / 32] |= 1u << (n % 32);
    }
    // A negative index sets no bit, but its body is still skipped so the input stays in step.
    unpack_skip_body(ctx, args.header);
    return 0;
}

int unpack_archive_size(fp_ctx* ctx, int event, const fp_event& args) {
    if (event != FP_EV_ENTRY) return 0;
    // Sums the header sizes of the entries, not bytes actually read.
    ctx->total += args.header->size;
    unpack_skip_body(ctx, args.header);
    return 0;
}
