// The engine's small POSIX layer: open in binary mode through the platform's
// drive mapping, directory enumeration over the platform's find-first and
// find-next, and the input and output filter hooks, which do nothing here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/dirsearch.h"

struct fp_ctx;
struct ioch;

// open(2) flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND,
// O_EXCL, O_NOFOLLOW) on a Windows-style path; mode's read and write bits
// apply on creation. The descriptor, or -1 with errno set.
int posix_open(const char* path, int flags, int mode);
// errno for the platform's last error (its Win32 code turned back), or
// fallback when there is no better one.
int posix_errno(int fallback);
// Writes all n bytes; n, or -1 with errno set.
long posix_write(int descriptor, const void* data, std::size_t n);

struct posix_dirent {
    uint16_t d_namlen = 0;
    std::string d_name;  // at most 255 characters
};
struct posix_dir {
    std::unique_ptr<plat::DirSearch> search;  // NULL once the search has ended
    posix_dirent current;
    plat::FindData find;  // the next entry to hand out
};
// Every name of the directory ("." and ".." included, in the platform's
// order); NULL when the directory cannot be searched.
posix_dir* posix_opendir(const char* directory);
// The next entry, or NULL after the last (and on every later call).
posix_dirent* posix_readdir(posix_dir* dir);
int posix_closedir(posix_dir* dir);

// ---- the source side's view of the native file system ----------------------
// The source walk needs what NT's stat hides (inode, link count, owner, the
// file type of a link), so it reads the native status of a path mapped
// once through the platform's drive mapping.
struct posix_status {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;  // st_mode: type bits 0xF000 and permissions
    uint64_t nlink = 0;
    int64_t uid = 0;
    int64_t gid = 0;
    uint64_t rdev = 0;
    int64_t size = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
};
// The native path of an engine path (nullopt, errno ENOENT, when its drive is
// unmapped or it is empty).
std::optional<std::string> posix_native_path(std::string_view path);
// stat (follow) or lstat of a native path; 0, or -1 with errno set.
int posix_stat_native(const std::string& native, bool follow, posix_status* out);
// The names of a native directory without "." and "..", sorted bytewise;
// 0, or -1 with errno set.
int posix_list_dir_native(const std::string& native, std::vector<std::string>* names);
// Opens a native path for reading only when it is a regular file (never
// blocks on a pipe put in its place); the descriptor, or -1 with errno set.
int posix_open_regular_native(const std::string& native);
// The names a glob(3) pattern over native paths matches, sorted bytewise
// (no shell, no brace or tilde expansion, names beginning with '.' only where
// the pattern says so): 1 when something matched, 0 when nothing, -1 on error.
int posix_glob_native(const std::string& pattern, std::vector<std::string>* names);
// The pattern text that matches a native path literally in glob(3).
std::string posix_glob_escape(std::string_view native);

// ---- private files of an operation --------------------------------------------
// Makes a directory only its owner may enter (0700); 0, or -1 with errno.
int posix_make_private_dir(const char* path);
// Creates a new file (never an existing name, never through a link) that its
// owner may read, write and run (0700); the descriptor, or -1 with errno.
int posix_create_private_file(const char* path);
// Removes a native name; a symbolic link itself, never what it points at.
// 0, or -1 with errno set.
int posix_unlink_native(const std::string& native);

// ---- commands of a definition text ---------------------------------------------
// Starts "/bin/sh -c command" with standard input from /dev/null, its
// standard output on a pipe and no other descriptor of ours; the pipe's read
// end (close-on-exec), or -1 with errno set.
int posix_start_reader(const char* command, pid_t* pid);
// Waits for the child; its wait status (as pclose gives it), -1 on error.
int posix_wait_status(pid_t pid);

// Filter programs named by a block header's "pre=" field or the keyword
// postproc are never run on this platform.
int posix_start_preproc(fp_ctx* ctx, const char* program);
ioch* posix_start_postproc(fp_ctx* ctx);
