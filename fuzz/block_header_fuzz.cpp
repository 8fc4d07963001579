// The block header reader on any stream start: it reads a header, takes the
// stream as a plain archive, or refuses it; a package name it keeps is empty
// or names one folder level (fpblock_plain_name's rule: no '/', '\' or ':'
// and no ".."). Then the first bytes of the archive are read in the modes
// the header announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/codec/fpblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fp_ctx_ptr ctx(fp_new());
    fp_set_input(ctx.get(), ioch_mem_init(data, size));
    ctx->config.value[KW_stop_on_error] = size & 1;
    int r = -2;
    fp_protect(ctx.get(), [&] { r = fpblock_read_header(ctx.get()); });
    if (r == 0) {
        if (ctx->fpname && (ctx->fpname->find_first_of("/\\:") != std::string::npos ||
                            ctx->fpname->find("..") != std::string::npos))
            std::abort();
        char buf[512];
        ioch_read(ctx->input.get(), buf, sizeof buf);
    }
    return 0;
}
