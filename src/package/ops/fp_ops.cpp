// The table of operation drivers behind fp_run_op. The source walk (codes 10
// to 17) and the unpacker (codes 20 to 27) plug their drivers, per-entry
// callbacks and finishing steps in here; a code whose driver is still NULL
// fails with status 1 and says so in the log.
#include "package/context/fp_ctx.h"
#include "package/build/pack.h"
#include "package/install/unpack.h"
#include "package/build/walk.h"

namespace {

const fp_op_entry g_ops[] = {
    {FPOP_FPBLOCK, "fpblock", fp_walk, pack_callback, nullptr},
    {FPOP_PREVIEW, "preview", fp_walk, preview_callback, nullptr},
    {FPOP_FILELIST, "filelist", fp_walk, filelist_callback, nullptr},
    {FPOP_FILELIST_LONG, "filelist_long", fp_walk, filelist_callback, nullptr},
    {FPOP_SIZE, "size", fp_walk, size_callback, nullptr},
    {FPOP_SIZE_ALT, "size", fp_walk, size_callback, nullptr},
    {FPOP_FPBLOCK_HDRS, "fpblock_hdrs", fp_walk, pack_callback, nullptr},
    {FPOP_PARSE, "parse", fp_walk, nullptr, nullptr},
    {FPOP_INSTALL, "install", fp_unpack, unpack_install, nullptr},
    {FPOP_UNINSTALL, "uninstall", fp_unpack, unpack_uninstall, nullptr},
    {FPOP_LIST, "list", fp_unpack, unpack_list, fp_flush_output},
    {FPOP_LIST_BITS, "list_bits", fp_unpack, unpack_list_bits, nullptr},
    {FPOP_ARCHIVE_SIZE, "archive_size", fp_unpack, unpack_archive_size, nullptr},
    {FPOP_COPY, "copy", fp_unpack, unpack_copy, pack_flush},
    {FPOP_COPY_HDRS, "copy_hdrs", fp_unpack, unpack_copy_hdrs, pack_flush},
    {FPOP_CNTL_ONLY, "cntl_only", fp_unpack, nullptr, nullptr},
};

}  // namespace

const fp_op_entry* fp_op_lookup(int code) {
    for (const auto& op : g_ops)
        if (op.code == code) return &op;
    return nullptr;
}
