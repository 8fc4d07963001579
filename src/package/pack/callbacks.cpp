// The per-entry callbacks of the source-side operations: the package itself
// (FPOP_FPBLOCK, FPOP_FPBLOCK_HDRS), its size, its preview and its file list.
#include "package/pack/callbacks.h"

#include <string>

#include "package/codec/cpio.h"
#include "package/codec/fpblock.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/format/entry_header.h"
#include "package/format/name_table.h"
#include "package/pack/cntl_write.h"
#include "package/pack/pack.h"
#include "package/pack/place.h"

int size_callback(fp_ctx* ctx, int event, const fp_event& args) {
    if (event == FP_EV_CONTROL) {
        cntl_files_size(ctx);
        return 0;
    }
    if (event != FP_EV_ENTRY || !args.header || !args.name) return 0;
    const entry_header& st = *args.header;
    if ((st.mode & 0xF000) != 0x8000 || st.size >= PACK_SIZE_LIMIT) return 0;
    // Counts what a build ships: a file left out there is left out here, and
    // the same file under the same name counts once.
    entry_header entry;
    std::string name;
    if (map_destination(ctx, st, args.rec, args.name, &entry, &name) < 0) return 0;
    if (st.nlink >= 2 && hmap_add(&ctx->link_table, pack_link_key(args.name, name), st.device, st.inode)) return 0;
    ctx->total += st.size;
    return 0;
}

int preview_callback(fp_ctx* ctx, int event, const fp_event& args) {
    if (event == FP_EV_BEGIN && (ctx->op_flags & FP_OPF_PRINT_KEYWORDS)) {
        std::string text;
        if (prt_keywlist(&ctx->config, &text) < 0) fp_log(ctx, LOG_MSG_FATAL, "prt_keywlist: out of memory");
        pack_out(ctx, text.data(), text.size());
    }
    if (event != FP_EV_ENTRY || !args.header || !args.name) return 0;
    entry_header entry;
    std::string name;
    if (map_destination(ctx, *args.header, args.rec, args.name, &entry, &name) < 0) return 0;
    std::string line = unpack_list_line(entry, name.c_str());
    pack_out(ctx, line.data(), line.size());
    return 0;
}

int filelist_callback(fp_ctx* ctx, int event, const fp_event& args) {
    if (event == FP_EV_ENTRY && args.name) pack_list_entry(ctx, args.name, args.rec);
    return 0;
}

int pack_callback(fp_ctx* ctx, int event, const fp_event& args) {
    switch (event) {
    case FP_EV_BEGIN:
        if (ctx->archive_index == 0) {
            const auto& v = ctx->config.value;
            if (ioch_set_modes(ctx->out_stream.get(), 0, v[KW_do_compress] > 0, v[KW_do_checksum] > 0) < 0)
                fp_log(ctx, LOG_MSG_FATAL, "out of memory.");
            fpblock_write_header(ctx);
        }
        return 0;
    case FP_EV_CONTROL: {
        // The package says which operation built it: the installer takes
        // these as its flags when the server passes none.
        uint32_t modifiers = ctx->op_flags;
        if (ctx->op_code == FPOP_FPBLOCK_HDRS) modifiers |= FP_OPF_HDRS;
        ctx->config.value[KW_modifiers] = int32_t(modifiers);
        return cntl_write_dir(ctx);
    }
    case FP_EV_END:
        cpio_write_trailer(ctx);
        return 0;
    case FP_EV_ENTRY: {
        if (!args.header || !args.name) return 0;
        entry_header st;
        std::string name;
        if (map_destination(ctx, *args.header, args.rec, args.name, &st, &name) < 0) return 0;
        std::string source;
        if (!walk_join_relative(ctx, args.name, &source)) return 0;
        pack_entry(ctx, source.c_str(), name.c_str(), &st, false, args.place);
        return 0;
    }
    default: return 0;
    }
}
