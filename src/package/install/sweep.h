// The rm_extraneous sweep. The directory layer below reaches it through
// fp_ctx::sweep, which the unpacker sets as it starts.
#pragma once

#include <string>

struct fp_ctx;

// Backs up (keyword backup_fmt) and deletes every entry of a directory that
// is not a directory itself; links are never followed. Never sweeps a drive's
// root or the TEMP directory. 0, or -1 when a backup failed.
int md_rm_extraneous(fp_ctx* ctx, const std::string& directory);
