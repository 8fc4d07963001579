// The archive reader on any package stream: the block header, entry headers
// of both formats, bodies, the scan between archives and the control
// directory, driven through the operations that read a package without
// touching the disk (list, bitmask, size) and the two copies. The first byte
// chooses the operation and its flags; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "package/context/fp_ctx.h"
#include "package/ops/fp_ops.h"
#include "package/context/fp_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int codes[] = {FPOP_LIST, FPOP_LIST_BITS, FPOP_ARCHIVE_SIZE, FPOP_COPY, FPOP_COPY_HDRS};
    const int code = codes[(data[0] & 7) % 5];
    const uint32_t flags = (data[0] & 0x40) ? FP_OPF_CONTROL_EVENTS | FP_OPF_PRINT_KEYWORDS : 0;
    fp_ctx_ptr ctx(fp_new());
    fp_set_input(ctx.get(), ioch_mem_init(data + 1, size - 1));
    fp_set_output(ctx.get(), ioch_mem_init(nullptr, 0));
    if (data[0] & 0x80) fp_set_override(ctx.get(), "stop_on_error=n\n");
    int status = fp_run_op(ctx.get(), code, flags);
    if (status < 0 || status > 2) std::abort();
    const uint32_t* words = nullptr;
    int count = 0;
    fp_get_bits(ctx.get(), &words, &count);
    // Every bit stands for a header actually read, so the mask stays within
    // what the stream could hold.
    if (count < 0 || std::size_t(count) > size / 2 + 1) std::abort();
    return 0;
}
