// Pieces of the engine that other parts of it will provide: the script runs,
// the definition writer and the rm_extraneous sweep. Until then they do what
// is sound without them and say so where they are asked for work they cannot
// do; nothing is reported as done that was not done.
#include "package/fp_ctx.h"
#include "package/fp_log.h"
#include "package/script.h"
#include "package/unpack_dirs.h"

int run_on_error(fp_ctx* ctx) {
    if (ctx->op_code != FPOP_INSTALL && ctx->op_code != FPOP_UNINSTALL) return 0;
    if (!(ctx->op_flags & FP_OPF_RUN_SCRIPTS) || (ctx->op_flags & FP_OPF_NO_ACTION)) return 0;
    if (!(ctx->bits & FP_BIT_CNTL_READ) || !(ctx->bits & FP_BIT_SCRIPTS_COMPLETE)) {
        fp_log_append(ctx->log, LOG_MSG_INFO, "Unable to check for on_error script, configuration not yet valid.");
        return 0;
    }
    // Only the control-directory reader completes a script table, and it
    // registers the scripts that run here.
    return 0;
}

void defn_write(fp_ctx* ctx) {
    fp_log(ctx, LOG_MSG_FATAL, "definition writer: not available in this build");
}

int unpack_sweep_dir(fp_ctx* ctx, const std::string& directory) {
    fp_log(ctx, LOG_MSG_FATAL, "rm_extraneous: %s: not available in this build", directory.c_str());
    return -1;
}
