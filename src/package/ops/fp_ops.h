// The operations on a package context: the dispatcher, its table of drivers
// and the public entry points.
//
// fp_run_op dispatches through a table of operation drivers (fp_op_lookup):
// codes 10 to 17 are driven by the source walk, 20 to 27 by the unpacker,
// each with a per-entry callback. An operation whose driver is not in the
// table yet fails with status 1 and says so in the log. A driver reports
// through fp_log (package/context/fp_log.h); a fatal message unwinds to
// fp_run_op, which returns 1. The status is not reset between operations on
// one context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "package/context/fp_ctx.h"

// A parsed definition lent out of a context (here: copied).
struct fp_snapshot {
    fp_config config;
    std::vector<frec> frecs;
    std::vector<std::string> nested;
    std::vector<std::string> prune;
};

// ---- the driver table ------------------------------------------------------------------------
using fp_driver = void (*)(fp_ctx* ctx);
struct fp_op_entry {
    int code;
    const char* name;
    fp_driver driver;       // fp_walk or fp_unpack; NULL while not built
    fp_callback callback;   // per-entry callback; NULL for codes 17 and 27
    fp_driver finish;       // after the driver: flush out_stream (22), pack_flush (25, 26)
};
// The entry of an accepted code (10 to 17, 20 to 27), else NULL.
const fp_op_entry* fp_op_lookup(int code);

// ---- operations ------------------------------------------------------------------------------------
// The operation's status: 0 ok, 2 errors were logged, 1 fatal or refused.
int fp_run_op(fp_ctx* ctx, int code, uint32_t flags);
int fp_fpblock(fp_ctx* ctx, uint32_t flags);
int fp_preview(fp_ctx* ctx, uint32_t flags);
int fp_filelist(fp_ctx* ctx, uint32_t flags);
int fp_filelist_long(fp_ctx* ctx, uint32_t flags);
int fp_size(fp_ctx* ctx, uint32_t flags);
int fp_size_alt(fp_ctx* ctx, uint32_t flags);
int fp_fpblock_hdrs(fp_ctx* ctx, uint32_t flags);
int fp_install(fp_ctx* ctx, uint32_t flags);
int fp_uninstall(fp_ctx* ctx, uint32_t flags);
int fp_list(fp_ctx* ctx, uint32_t flags);
int fp_list_bits(fp_ctx* ctx, uint32_t flags);

// FPOP_PARSE, then a copy of the parsed definition in *out; the status.
int fp_parse_config(fp_ctx* ctx, std::unique_ptr<fp_snapshot>* out);
// Takes over a snapshot's configuration and lists.
void fp_restore_config(fp_ctx* ctx, const fp_snapshot& snapshot);
// fp_restore_config, then the definition text on out_stream; 0, or 1 when
// the writer failed.
int fp_write_definition(fp_ctx* ctx, const fp_snapshot& snapshot);
// Fills the snapshot from the context and makes "#*QXK-" + version the
// configuration's version text (in the context and the snapshot).
void fp_snapshot_version(fp_ctx* ctx, fp_snapshot* snapshot, const char* version);
