// The unpacker: the driver of the archive-side operations (codes 20 to 27).
//
// A package is a block header line and one or more cpio archives, each
// beginning with its control directory and ending with "TRAILER!!!". The
// driver reads the archives one by one, hands every ordinary entry to the
// operation's callback after the pre-install checks, runs the package's
// scripts around the entries of an install or uninstall, and keeps the list
// file. Entry headers are "070702" (hexadecimal, written by this engine) or
// "070707" (octal, older packages and other cpio writers); the name follows
// the header and the body follows the name, without padding.
//
// Only an install (20) and an uninstall (21) change the disk. The list,
// bitmask and size operations (22 to 24) decide every entry as an install
// would and change nothing; the copies (25, 26) make no checks at all. None
// of them runs a script, writes a list file or installs a permanent script.
#pragma once

#include <string>

#include "package/install/cleanup.h"
#include "package/install/cntl.h"
#include "package/install/machdep.h"
#include "package/install/sweep.h"
#include "package/install/unpack_callbacks.h"
#include "package/install/unpack_dirs.h"
#include "package/install/unpack_install.h"
#include "package/install/unpack_read.h"

struct fp_ctx;
struct entry_header;

// ---- the driver ------------------------------------------------------------------
// Reads the block header, then every archive of ctx->input. It registers
// run_on_error and unpack_cleanup as the fatal path's steps, and
// md_rm_extraneous as the directory layer's sweep.
void fp_unpack(fp_ctx* ctx);
// One archive; 0 after its trailer, -1 when it ended early.
int unpack_archive(fp_ctx* ctx);
// Scans past the bytes between archives to the next entry magic; 0 when one
// was found (the next header read starts at it), -1 at the end of the data.
int unpack_next_archive(fp_ctx* ctx);
// Skips bodies and headers up to the trailer (left in hdr and name) or a
// failed header read.
void unpack_skip_archive(fp_ctx* ctx, entry_header* hdr, std::string* name);
