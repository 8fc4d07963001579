// The definition text reader on any text: signature, keyword section, file
// lines with their option letters, name lists; then the prog_env expansion of
// what it read, and the prune matcher on the text's first two lines. Patterns
// and commands are not expanded (the parse-only operation), so nothing runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "package/install/cntl.h"
#include "package/context/fp_ctx.h"
#include "package/ops/fp_ops.h"
#include "package/context/fp_log.h"
#include "package/pack/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    fp_ctx_ptr ctx(fp_new());
    fp_set_input(ctx.get(), ioch_mem_init(text.data(), text.size()));
    if (fp_run_op(ctx.get(), FPOP_PARSE, 0) == 0) {
        ctx->op_code = FPOP_SIZE;
        fp_protect(ctx.get(), [&] { cntl_expand_prog_env(ctx.get()); });
    }

    std::size_t nl = text.find('\n');
    std::string pattern = text.substr(0, nl);
    std::string subject = nl == std::string::npos ? std::string() : text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
    int m = glob_match(pattern.c_str(), subject.c_str());
    if (m < -2 || m > 1) std::abort();
    return 0;
}
