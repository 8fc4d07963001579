// The callbacks of FPOP_COPY and FPOP_COPY_HDRS: the entries of the input
// package (those a bitmask given with fp_set_bits selects) copied into a new
// package on out_stream, with a block header and a control directory of their
// own; FPOP_COPY_HDRS copies the headers only and the input's scripts as they
// are.
#pragma once

struct fp_ctx;
struct fp_event;

int unpack_copy(fp_ctx* ctx, int event, const fp_event& args);
int unpack_copy_hdrs(fp_ctx* ctx, int event, const fp_event& args);
