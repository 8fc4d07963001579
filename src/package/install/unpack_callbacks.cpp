// The read-only and copying callbacks of the unpacker: list lines, the
// selection bitmask, the size total and the copies into a new package.
#include <new>
#include <string>

#include "package/install/cntl.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/codec/fpblock.h"
#include "package/build/pack.h"
#include "package/install/unpack.h"

namespace {

void write_out(fp_ctx* ctx, const std::string& text) {
    if (ctx->out_stream && !text.empty()) ioch_write(ctx->out_stream.get(), text.data(), text.size());
}

// Copies the entry's body to out_stream through the archive writer.
void copy_body(fp_ctx* ctx, const entry_header* hdr, const char* name) {
    unpack_read_pieces(ctx, hdr->size, name, [&](const std::string& piece) { pack_write(ctx, piece.data(), piece.size()); });
}

int copy_callback(fp_ctx* ctx, int event, const fp_event& args) {
    const bool hdrs = ctx->op_code == FPOP_COPY_HDRS;
    switch (event) {
    case FP_EV_BEGIN: {
        if (ctx->archive_index == 0) {
            const auto& v = ctx->config.value;
            ioch_set_modes(ctx->out_stream.get(), 0, v[KW_do_compress] ? 1 : 0, v[KW_do_checksum] ? 1 : 0);
            fpblock_write_header(ctx);
        }
        // The new package's control directory carries the caller's
        // modifiers (and the mark of a headers-only package).
        struct restore {
            fp_ctx* ctx;
            int32_t value;
            ~restore() { ctx->config.value[KW_modifiers] = value; }
        } saved{ctx, ctx->config.value[KW_modifiers]};
        ctx->config.value[KW_modifiers] = int32_t(ctx->out_modifiers | (hdrs ? FP_OPF_HDRS : 0));
        cntl_write_dir(ctx);
        return 0;
    }
    case FP_EV_END: cpio_write_trailer(ctx); return 0;
    case FP_EV_CONTROL: {
        // The input's scripts travel unchanged; the first ordinary entry is
        // left in the buffers for the unpacker.
        if (!hdrs || !args.name_buffer) return 0;
        entry_header* hdr = args.header;
        std::string* name = args.name_buffer;
        int32_t n = 0;
        while (cntl_classify(ctx, *name, &n) != 0) {
            if (cpio_write_header(ctx, name->c_str(), hdr, hdr->size) < 0) return -1;
            copy_body(ctx, hdr, name->c_str());
            if (unpack_read_header(ctx, hdr, name) < 0) return -1;
        }
        return 0;
    }
    case FP_EV_ENTRY: {
        entry_header* hdr = args.header;
        if (!unpack_selected(ctx)) {
            unpack_skip_body(ctx, hdr);
            return 0;
        }
        if (cpio_write_header(ctx, args.name, hdr, hdr->size) < 0) {
            unpack_skip_body(ctx, hdr);
            return -1;
        }
        if (hdrs) unpack_skip_body(ctx, hdr);
        else copy_body(ctx, hdr, args.name);
        return 0;
    }
    default: return 0;
    }
}

}  // namespace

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
    unpack_skip_body(ctx, args.header);
    return 0;
}

int unpack_archive_size(fp_ctx* ctx, int event, const fp_event& args) {
    if (event != FP_EV_ENTRY) return 0;
    ctx->total += args.header->size;
    unpack_skip_body(ctx, args.header);
    return 0;
}

int unpack_copy(fp_ctx* ctx, int event, const fp_event& args) { return copy_callback(ctx, event, args); }

int unpack_copy_hdrs(fp_ctx* ctx, int event, const fp_event& args) { return copy_callback(ctx, event, args); }
