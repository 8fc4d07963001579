// Pieces of the engine that other parts of it will provide: the install
// callback and the backup step. Until then they do what is sound without
// them and say so where they are asked for work they cannot do; nothing is
// reported as done that was not done.
#include "package/fp_ctx.h"
#include "package/fp_log.h"
#include "package/unpack.h"

int unpack_install(fp_ctx* ctx, int event, const fp_event& args) {
    if (event != FP_EV_ENTRY || (ctx->op_flags & FP_OPF_NO_ACTION)) return 0;
    fp_log(ctx, LOG_MSG_FATAL, "install: %s: not available in this build", args.name ? args.name : "");
    return -1;
}

int unpack_backup(fp_ctx* ctx, const char* pattern, const char* path, entry_header*) {
    if (!pattern || (ctx->op_flags & FP_OPF_NO_ACTION)) return 0;
    fp_log(ctx, LOG_MSG_FATAL, "backup: %s: not available in this build", path ? path : "");
    return -1;
}
