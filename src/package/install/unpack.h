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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct fp_ctx;
struct entry_header;
struct fp_event;
struct ioch;

// Longest entry name a header may carry (its name size is at most 1024).
inline constexpr std::size_t UNPACK_NAME_MAX = 1023;
// Longest path the unpacker makes (a name with its prefix, a backup's or the
// list file's name).
inline constexpr std::size_t UNPACK_PATH_MAX = 1023;
inline constexpr const char* UNPACK_TRAILER = "TRAILER!!!";

// ---- the driver ------------------------------------------------------------------
// Reads the block header, then every archive of ctx->input. It registers
// run_on_error and unpack_cleanup as the fatal path's steps.
void fp_unpack(fp_ctx* ctx);
// The fatal path's clean-up of the unpacker: deletes the file the install
// callback was writing (out_file), flushes and closes the list file, deletes
// the temporary scripts and frees the script table.
void unpack_cleanup(fp_ctx* ctx);
// One archive; 0 after its trailer, -1 when it ended early.
int unpack_archive(fp_ctx* ctx);
// Scans past the bytes between archives to the next entry magic; 0 when one
// was found (the next header read starts at it), -1 at the end of the data.
int unpack_next_archive(fp_ctx* ctx);
// Skips bodies and headers up to the trailer (left in hdr and name) or a
// failed header read.
void unpack_skip_archive(fp_ctx* ctx, entry_header* hdr, std::string* name);
// The operations that decide like an install without acting (22 to 24).
bool unpack_dry_run(const fp_ctx* ctx);

// ---- reading the input -------------------------------------------------------------
// Reads the next entry header and its name from ctx->input. 0 after
// entry_index += 1; -1 after "header: short read", "header: damaged" or
// "header: out of phase (%s)" (LOG_MSG_ERROR).
int unpack_read_header(fp_ctx* ctx, entry_header* hdr, std::string* name);
// Exactly n bytes of the input into buffer: n, else 0 (a channel error is
// reported by unpack_input_error).
std::size_t unpack_read_exact(fp_ctx* ctx, void* buffer, std::size_t n);
// The next piece of the input, at most max bytes (the rest of the current
// block): its length, or 0 at the end of the data or after a channel error
// (reported by unpack_input_error).
std::size_t unpack_read_record(fp_ctx* ctx, std::string* out, std::size_t max);
// Hands size bytes of the input to take, piece by piece (at most a block
// each); false after "%s: short body" (LOG_MSG_ERROR) with name when the
// input ends first.
bool unpack_read_pieces(fp_ctx* ctx, int64_t size, const char* name,
                        const std::function<void(const std::string& piece)>& take);
// Skips the entry's body (nothing in a headers-only package, op flag
// FP_OPF_HDRS); a channel error is reported by unpack_input_error.
void unpack_skip_body(fp_ctx* ctx, const entry_header* hdr);
// A channel error of the input is fatal: "unpack: input error (err=%d, blkno=%ld)".
// A plain end of data is no error here.
void unpack_input_error(fp_ctx* ctx);
// Reads and discards records until the channel yields none; 0.
int unpack_drain(ioch* channel);
// Sorts ascending without regard to ASCII case; equal names keep their order.
void unpack_sort_names(std::vector<std::string>& names);

// ---- install and uninstall (callbacks of 20 and 21) ----------------------------------
// On FP_EV_ENTRY: makes a directory or writes a regular file from the
// entry's body (beside the target, renamed over it when whole). -1 when the
// entry was not installed.
int unpack_install(fp_ctx* ctx, int event, const fp_event& args);
// On FP_EV_ENTRY deletes the entry's file (directories are noted); on
// FP_EV_END removes the noted directories that are empty.
int unpack_uninstall(fp_ctx* ctx, int event, const fp_event& args);
// The pre-install checks of an entry (no_overwrite, skip_older_src, the
// same-file test, the backup, the missing directories); 0 go on, -1 skip.
// The name's separators are folded in place. An uninstall only asks whether
// to skip: it makes no backup and no directory, and sweeps nothing.
int unpack_precheck(fp_ctx* ctx, entry_header* hdr, std::string& name);
// Keeps the existing file's content under the name the pattern gives (%f
// name, %p directory, %n the first free number 1 to 99, %% a '%'): a further
// link to the file, or a copy where no link can be made. The file itself
// stays at its name until whatever replaces it is whole. 0 (also with no
// pattern, or for a directory) or -1 (logged).
int unpack_backup(fp_ctx* ctx, const char* pattern, const char* path, entry_header* existing);
// Copies a regular file that cannot be linked; 0 or -1 (logged).
int unpack_copy_aside(fp_ctx* ctx, const char* from, const char* to, entry_header* existing);
// Removes the directories an uninstall noted, deepest first.
void unpack_rm_dirs(fp_ctx* ctx);
// Notes the path's parent for unpack_rm_dirs when it is a directory.
void unpack_note_parent(fp_ctx* ctx, const std::string& path);
// 1 when the path's status can be read, else 0.
int unpack_exists(const char* path);
// prefix, one '/' and path (no second '/' when path begins with one); -1
// and path unchanged when the result would be longer than 1023 characters.
int unpack_join_prefix(std::string& path, const char* prefix);

// unpack_list_line is with the entry header (package/format/entry_header.h).

// ---- list, bitmask and size (callbacks of 22 to 24; the copies are in ops) -----------
int unpack_list(fp_ctx* ctx, int event, const fp_event& args);
int unpack_list_bits(fp_ctx* ctx, int event, const fp_event& args);
int unpack_archive_size(fp_ctx* ctx, int event, const fp_event& args);
// True when a bitmask given with fp_set_bits selects the entry just read.
bool unpack_selected(const fp_ctx* ctx);
