// The control-directory reader on any package: the block header, then the
// keyword entry, the agent's override and the script entries, which become
// temporary files in a private directory (inside the harness's scratch
// drive) and are deleted again. Nothing registered may lie outside that
// directory unless it came from a local keyword.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "package/install/cleanup.h"
#include "package/install/cntl.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/codec/fpblock.h"
#include "package/context/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fp_ctx_ptr ctx(fp_new());
    fp_set_input(ctx.get(), ioch_mem_init(data, size));
    ctx->op_code = size & 2 ? FPOP_UNINSTALL : FPOP_INSTALL;
    ctx->op_flags = size & 4 ? FP_OPF_NO_ACTION : 0;
    ctx->config.value[KW_stop_on_error] = size & 1;
    if (size & 8) fp_set_override(ctx.get(), "file_cksums=y install_progs=n");
    entry_header hdr;
    std::string name;
    fp_protect(ctx.get(), [&] {
        if (fpblock_read_header(ctx.get()) == 0) cntl_read_dir(ctx.get(), &hdr, &name);
    });
    for (const std::string& temp : ctx->temp_scripts)
        if (temp.compare(0, ctx->temp_script_dir.size(), ctx->temp_script_dir) != 0) std::abort();
    script_delete_temps(ctx.get());
    script_table_free(ctx.get());
    return 0;
}
