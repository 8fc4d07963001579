// What an install and an uninstall do to the disk: the pre-install checks,
// backups, writing and deleting the entries' files, and the removal of the
// directories an uninstall emptied.
#pragma once

#include <cstddef>
#include <string>

struct fp_ctx;
struct entry_header;
struct fp_event;

// Longest path the unpacker makes (a name with its prefix, a backup's or the
// list file's name).
inline constexpr std::size_t UNPACK_PATH_MAX = 1023;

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
