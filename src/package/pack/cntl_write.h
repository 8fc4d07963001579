// Writing the control directory (its layout: package/codec/cntl_names.h) as
// the first entries of the archive being built.
#pragma once

#include <cstdint>
#include <string>

struct fp_ctx;

// Writes the control directory as the first entries of the archive being
// built; 0, or -1 after a logged error.
int cntl_write_dir(fp_ctx* ctx);
// Adds the sizes of the files cntl_write_dir would ship (not the keyword
// entry) to ctx->total.
void cntl_files_size(fp_ctx* ctx);
// The sum of the sizes of the files of one comma list.
int64_t cntl_list_size(fp_ctx* ctx, const std::string& list);
