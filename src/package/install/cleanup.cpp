// The end of an archive and the fatal path's clean-up of the unpacker: the
// list file, the temporary scripts and the script table, and the file the
// install callback was writing.
#include "package/install/cleanup.h"

#include "package/channel/ioch.h"
#include "package/context/fp_ctx.h"
#include "package/context/script.h"
#include "package/install/machdep.h"
#include "platform/file.h"

void script_delete_temps(fp_ctx* ctx) {
    for (const std::string& path : ctx->temp_scripts) md_unlink(path.c_str());  // also when made read-only
    ctx->temp_scripts.clear();
    if (!ctx->temp_script_dir.empty()) {
        plat::remove_dir(ctx->temp_script_dir);
        ctx->temp_script_dir.clear();
    }
}

void unpack_end_archive(fp_ctx* ctx) {
    if (ctx->list_file) {
        ioch_write(ctx->list_file.get(), nullptr, 0);
        ctx->list_file.reset();
    }
    script_delete_temps(ctx);
    script_table_free(ctx);
}

void unpack_cleanup(fp_ctx* ctx) {
    if (!ctx->out_file.empty()) {
        md_unlink(ctx->out_file.c_str());
        ctx->out_file.clear();
    }
    unpack_end_archive(ctx);
}
