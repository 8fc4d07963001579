// Directory creation for files the engine writes (installed entries, the
// list file, a dumped package).
#pragma once

#include <cstdint>
#include <string>

struct fp_ctx;

// Creates the missing directories above path (whose separators are folded in
// place), as the keyword create_dirs allows, with the directory defaults of
// the keywords. Nothing with op flag FP_OPF_NO_ACTION. 0 or -1 (logged).
// sweep: the parent may be swept for the keyword rm_extraneous (the first
// time the operation writes into it; through fp_ctx::sweep, which the
// unpacker sets to md_rm_extraneous).
int unpack_create_dirs(fp_ctx* ctx, std::string& path, int sweep);
// Makes one directory unless it exists; 0 or -1 (logged).
int unpack_mkdir(fp_ctx* ctx, std::string path, int32_t mode, int32_t uid, int32_t gid, int32_t mtime);

// Folds '\' into '/' and runs of separators into one.
void unpack_fold_separators(std::string& path);

// The operations that decide like an install without acting (22 to 24).
bool unpack_dry_run(const fp_ctx* ctx);
