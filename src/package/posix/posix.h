// The engine's small POSIX layer: open in binary mode through the platform's
// drive mapping, directory enumeration over the platform's find-first and
// find-next, and the input and output filter hooks, which do nothing here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "platform/dirsearch.h"
#include "platform/unique_fd.h"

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

// ---- the engine's view of the native file system -------------------------------
// The source walk needs what NT's stat hides (inode, link count, owner, the
// file type of a link), and a sweep or a private file needs calls the
// platform's file layer has no word for. Paths are the engine's: resolved
// beneath their drive's root (platform/path.h), so that a symbolic link is
// followed only while it stays inside the drive; one that leads out is
// refused with EACCES.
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
posix_status posix_status_of(const struct stat& st);

// Where an entry lies: its folder's descriptor and its name there, so that
// it is read where its status was read and a link put in its place since
// redirects nothing. dir is borrowed from the caller, or held's own.
struct posix_place {
    int dir = -1;
    std::string name;
    plat::UniqueFd held;
};
// stat (follow: a link at the end followed inside the drive) or lstat of an
// engine path, and where the entry (a followed link's target) lies when
// place is given; 0, or -1 with errno set (ENOENT for a missing entry).
int posix_stat(std::string_view path, bool follow, posix_status* out, posix_place* place = nullptr);
// lstat of the entry at a place; 0, or -1 with errno set.
int posix_stat_at(const posix_place& at, posix_status* out);
// The directory at a place, opened for listing; the descriptor, or -1 with
// errno set.
int posix_open_dir(const posix_place& at);
// The names of an open directory without "." and "..", sorted bytewise (the
// descriptor stays open); 0, or -1 with errno set.
int posix_list_dir(int dir, std::vector<std::string>* names);
// Opens a regular file for reading (never blocks on a pipe put in its
// place): at its place when given, else by its path; the descriptor, or -1
// with errno set.
int posix_open_regular(std::string_view path, const posix_place* at = nullptr);
// Removes the entry at a place itself (a link, never what it points at);
// 0, or -1 with errno set.
int posix_unlink_at(const posix_place& at);
// What a glob(3) pattern matches below the engine path base (literal
// folders ending in a separator, or empty for the current drive's root),
// each without the base, sorted bytewise; no shell, no brace or tilde
// expansion, names beginning with '.' only where the pattern says so. 1 when
// something matched, 0 when nothing, -1 on error.
int posix_glob(std::string_view base, std::string_view pattern, std::vector<std::string>* names);

// ---- private files of an operation --------------------------------------------
// Makes a directory only its owner may enter (0700); 0, or -1 with errno.
int posix_make_private_dir(const char* path);
// Creates a new file (never an existing name, never through a link) that its
// owner may read, write and run (0700); the descriptor, or -1 with errno.
int posix_create_private_file(const char* path);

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
