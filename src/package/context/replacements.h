// The files an install writes over existing ones go in place in batches,
// after one sync for all of them (plat::ReplaceBatch); until then each
// target shows its old content. The engine flushes the batch when it is
// full, at the end of each archive and of each operation, on the fatal path,
// and before anything that must see the new files: a script run, a backup
// or a sweep that reaches one of them, the checks of a later entry of the
// same name.
#pragma once

#include <memory>
#include <string>

#include "platform/file_replace.h"

struct fp_ctx;

// Commits the file written for the entry at path: at once where nothing
// must reach the disk first, else with the batch (flushed here when full).
// 0; or -1 with the platform's last error set, the old file kept (the
// caller reports it).
int fp_commit_replacement(fp_ctx* ctx, std::unique_ptr<plat::FileUpdate> update, const std::string& path);
// Puts the pending files in place. Each one that fails is reported as its
// own commit would have been ("rename: <path>: <error>"), its target kept:
// every line first, then the severity (fatal where stop_on_error says so).
// On the fatal path, or once the operation has been abandoned (ending), the
// lines are added and the status says an error, but nothing is abandoned.
void fp_flush_replacements(fp_ctx* ctx, bool ending = false);
// Flushes first when the file that path leads to is the old content of a
// pending replacement (its content is about to change).
void fp_flush_replacement_of(fp_ctx* ctx, const std::string& path);
