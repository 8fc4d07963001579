// The per-entry callbacks of the source-side operations: FPOP_FPBLOCK and
// FPOP_FPBLOCK_HDRS build the package, FPOP_SIZE and FPOP_SIZE_ALT total its
// size, FPOP_PREVIEW shows where an install would put each entry, and
// FPOP_FILELIST and FPOP_FILELIST_LONG list the source paths.
#pragma once

struct fp_ctx;
struct fp_event;

// begin writes the block header (outermost package), control the control
// directory, entry one entry (args: source path, its status, its file record),
// end the trailer.
int pack_callback(fp_ctx* ctx, int event, const fp_event& args);
int size_callback(fp_ctx* ctx, int event, const fp_event& args);
int preview_callback(fp_ctx* ctx, int event, const fp_event& args);
int filelist_callback(fp_ctx* ctx, int event, const fp_event& args);
