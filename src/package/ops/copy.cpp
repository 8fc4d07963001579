// The copies of a package (codes 25 and 26): every (selected) entry read by
// the unpacker goes into a new package written with the archive writer's
// header and control directory, so they stand above both directions.
#include "package/ops/copy.h"

#include <string>

#include "package/codec/cpio.h"
#include "package/codec/fpblock.h"
#include "package/context/fp_ctx.h"
#include "package/install/cntl.h"
#include "package/pack/cntl_write.h"
#include "package/install/unpack.h"

namespace {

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

int unpack_copy(fp_ctx* ctx, int event, const fp_event& args) { return copy_callback(ctx, event, args); }

int unpack_copy_hdrs(fp_ctx* ctx, int event, const fp_event& args) { return copy_callback(ctx, event, args); }
