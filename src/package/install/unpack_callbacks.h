// The read-only callbacks of the unpacker: list lines, the selection bitmask
// and the size total.
#pragma once

struct fp_ctx;
struct fp_event;

// ---- list, bitmask and size (callbacks of 22 to 24; the copies are in ops) -----------
int unpack_list(fp_ctx* ctx, int event, const fp_event& args);
int unpack_list_bits(fp_ctx* ctx, int event, const fp_event& args);
int unpack_archive_size(fp_ctx* ctx, int event, const fp_event& args);
// True when a bitmask given with fp_set_bits selects the entry just read.
bool unpack_selected(const fp_ctx* ctx);
