/*
 * Gives the engine POSIX calls over the platform layer, plus a native view of the file system.
 * Paths are resolved beneath their drive's root, and posix_stat records the result in a
 * posix_place: a held directory descriptor plus a last name. posix_stat_at, posix_open_dir,
 * posix_open_regular and posix_unlink_at then work relative to that descriptor. Directory listings
 * and glob results come back sorted bytewise. glob(3) reads folders through hooks that resolve
 * paths the same way. Private directories and files are created beneath a resolved parent, and
 * shell commands are started as children and waited for.
 */
#include "package/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"

// The platform reports failures as Win32 codes; the engine's callers log the
// run-time library's text for errno, so the code is turned back.
int posix_errno(int fallback) {
    // Several platform codes can share one errno: file-not-found and path-not-found both give
    // ENOENT. Any code not listed gives fallback, or EIO when fallback is 0.
    switch (plat::last_error()) {
    case plat::ERR_FILE_NOT_FOUND:
    case plat::ERR_PATH_NOT_FOUND: return ENOENT;
    case plat::ERR_ACCESS_DENIED: return EACCES;
    case plat::ERR_FILE_EXISTS:
    case plat::ERR_ALREADY_EXISTS: return EEXIST;
    case plat::ERR_TOO_MANY_OPEN_FILES: return EMFILE;
    case plat::ERR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case plat::ERR_DISK_FULL: return ENOSPC;
    case plat::ERR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case plat::ERR_WRITE_PROTECT: return EROFS;
    case plat::ERR_SHARING_VIOLATION: return EBUSY;
    case plat::ERR_INVALID_PARAMETER: return EINVAL;
    default: return fallback ? fallback : EIO;
    }
}

int posix_open(const char* path, int flags, int mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    unsigned f = 0;
    switch (flags & O_ACCMODE) {
    case O_WRONLY: f |= plat::OPEN_WRITE; break;
    case O_RDWR: f |= plat::OPEN_READWRITE; break;
    default: f |= plat::OPEN_READ; break;
    }
    if (flags & O_CREAT) f |= plat::OPEN_CREATE;
    if (flags & O_TRUNC) f |= plat::OPEN_TRUNCATE;
    if (flags & O_APPEND) f |= plat::OPEN_APPEND;
    if (flags & O_EXCL) f |= plat::OPEN_EXCLUSIVE;
    if (flags & O_NOFOLLOW) f |= plat::OPEN_NOFOLLOW;
    // errno is zeroed so that, on failure, only an errno set by the platform call becomes the
    // fallback. On success the caller's earlier errno is restored.
    int saved = errno;
    errno = 0;
    int fd = plat::file_open(path, f, unsigned(mode));
    if (fd < 0) errno = posix_errno(errno);
    else errno = saved;
    return fd;
}

long posix_write(int descriptor, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(descriptor, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero-byte write while bytes remain is reported as ENOSPC instead of looping forever.
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += std::size_t(w);
    }
    return long(n);
}

posix_dir* posix_opendir(const char* directory) {
    if (!directory) return nullptr;
    std::string pattern(directory);
    for (char& c : pattern)
        if (c == '/') c = '\\';
    // With slashes turned around, "C:/tmp" becomes the pattern "C:\tmp\*.*".
    pattern += "\\*.*";
    auto dir = std::make_unique<posix_dir>();
    dir->search = plat::DirSearch::first(pattern, dir->find);
    if (!dir->search) return nullptr;
    return dir.release();
}

posix_dirent* posix_readdir(posix_dir* dir) {
    if (!dir || !dir->search) return nullptr;
    std::string name = std::move(dir->find.name);
    // A longer name is cut to 255 characters so that its length fits d_namlen.
    if (name.size() > 255) name.resize(255);
    dir->current.d_namlen = uint16_t(name.size());
    dir->current.d_name = std::move(name);
    // The next entry is fetched ahead of time. Dropping the search when none is left makes every
    // later call return NULL.
    if (!dir->search->next(dir->find)) dir->search.reset();
    return &dir->current;
}

int posix_closedir(posix_dir* dir) {
    delete dir;
    return 0;
}

int posix_start_preproc(fp_ctx*, const char*) { return 0; }
ioch* posix_start_postproc(fp_ctx*) { return nullptr; }

// ---- the engine's view of the native file system -------------------------------

namespace {

// A path resolved beneath its drive's root; nullopt with errno set when it
// cannot be (an unmapped drive, a link leading out of the drive).
std::optional<plat::ResolvedPath> resolve(std::string_view path, bool follow, unsigned more = 0) {
    // When follow is false, RESOLVE_NOFOLLOW is added. The more argument carries extra flags, such
    // as RESOLVE_CREATING from new_entry.
    auto r = plat::resolve_path(path, (follow ? 0u : unsigned(plat::RESOLVE_NOFOLLOW)) | more);
    // When the platform code maps to no errno, ENOENT is used.
    if (!r) errno = posix_errno(ENOENT);
    return r;
}

// The same for an entry that must exist (ENOENT when it does not).
std::optional<plat::ResolvedPath> resolve_existing(std::string_view path, bool follow) {
    auto r = resolve(path, follow);
    // resolve accepts a missing last name, as new_entry needs; a caller that stats the entry needs
    // it to exist.
    if (r && !r->exists) {
        errno = ENOENT;
        return std::nullopt;
    }
    return r;
}

}  // namespace

// Widens each stat field to the fixed-size type of posix_status, so callers see the same field
// widths on every build.
posix_status posix_status_of(const struct stat& st) {
    posix_status out;
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    out.mode = uint32_t(st.st_mode);
    out.nlink = uint64_t(st.st_nlink);
    out.uid = int64_t(st.st_uid);
    out.gid = int64_t(st.st_gid);
    out.rdev = uint64_t(st.st_rdev);
    out.size = int64_t(st.st_size);
    out.mtime = int64_t(st.st_mtime);
    out.ctime = int64_t(st.st_ctime);
    return out;
}

int posix_stat(std::string_view path, bool follow, posix_status* out, posix_place* place) {
    auto r = resolve_existing(path, follow);
    if (!r) return -1;
    *out = posix_status_of(r->st);
    // The place takes ownership of the resolved directory's descriptor and keeps the last name.
    // Later *_at calls on this place work relative to that descriptor. A null place just drops
    // them.
    if (place) {
        place->held = std::move(r->dir);
        place->dir = place->held.get();
        place->name = std::move(r->name);
    }
    return 0;
}

int posix_stat_at(const posix_place& at, posix_status* out) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link report its own status, not its target's.
    if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    *out = posix_status_of(st);
    return 0;
}

int posix_open_dir(const posix_place& at) {
    int fd;
    // O_NOFOLLOW and O_DIRECTORY make the open fail when the name is a link or not a directory.
    // EINTR retries the open.
    do fd = ::openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int posix_list_dir(int dir_fd, std::vector<std::string>* names) {
    names->clear();
    // The listing reads through a descriptor of its own: dir stays open for
    // the entries' own calls.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // errno is zeroed before each readdir, because NULL alone cannot tell the end of the listing
    // from an error.
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names->emplace_back(d->d_name);
        errno = 0;
    }
    int e = errno;
    ::closedir(dir);
    if (e) {
        errno = e;
        return -1;
    }
    std::sort(names->begin(), names->end());  // bytewise: the same order on every run and machine
    return 0;
}

int posix_open_regular(std::string_view path, const posix_place* at) {
    if (!at) {
        // Without a place, the platform opens the path and checks that it is a regular file.
        // EACCES is the errno when the platform code maps to none.
        int fd = plat::file_open(path, plat::OPEN_READ | plat::OPEN_REGULAR);
        if (fd < 0) errno = posix_errno(EACCES);
        return fd;
    }
    int fd;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The fstat below then rejects
    // anything that is not a regular file, with EINVAL.
    do fd = ::openat(at->dir, at->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Flag 0 removes only a non-directory name, so a link is removed itself.
int posix_unlink_at(const posix_place& at) { return ::unlinkat(at.dir, at.name.c_str(), 0); }

namespace {

// glob(3) reads the folders through these, so that a pattern's folders are
// the engine's paths and no link leads it out of the drive. An empty folder
// name is the one glob works in: the current drive's root.
void* glob_opendir(const char* name) {
    posix_status st;
    posix_place at;
    // Links are followed during resolution, which keeps them inside the drive. posix_open_dir
    // refuses a final name that is still a link.
    if (posix_stat(*name ? name : ".", true, &st, &at) != 0) return nullptr;
    int fd = posix_open_dir(at);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    // On success the DIR owns fd, and glob_closedir closes both. On failure fd must be closed
    // here.
    if (!dir) ::close(fd);
    return dir;
}

struct dirent* glob_readdir(void* dir) { return ::readdir(static_cast<DIR*>(dir)); }
void glob_closedir(void* dir) { ::closedir(static_cast<DIR*>(dir)); }

int glob_status(const char* name, struct stat* st, bool follow) {
    // glob's lstat and stat hooks differ only in whether the last name's link is followed.
    auto r = resolve_existing(name, follow);
    if (!r) return -1;
    *st = r->st;
    return 0;
}
int glob_lstat(const char* name, struct stat* st) { return glob_status(name, st, false); }
int glob_stat(const char* name, struct stat* st) { return glob_status(name, st, true); }

}  // namespace

int posix_glob(std::string_view base, std::string_view pattern, std::vector<std::string>* names) {
    names->clear();
    // glob(3) separates folders with '/' only; its own escapes keep the
    // base literal.
    std::string folders, text;
    // Each wildcard character of the base is escaped for glob, and backslashes become '/'. A base
    // "dir\a*" gives folders "dir/a*" and text "dir/a\*". folders keeps the unescaped text so it
    // can be stripped from matches.
    for (char c : base) {
        if (c == '*' || c == '?' || c == '[' || c == ']') text.push_back('\\');
        folders.push_back(c == '\\' ? '/' : c);
        text.push_back(folders.back());
    }
    text.append(pattern);
    glob_t g{};
    g.gl_opendir = glob_opendir;
    g.gl_readdir = glob_readdir;
    g.gl_closedir = glob_closedir;
    g.gl_lstat = glob_lstat;
    g.gl_stat = glob_stat;
    // GLOB_NOSORT skips glob's own sort, since the names are sorted bytewise below.
    // GLOB_ALTDIRFUNC makes glob read folders through the hooks set above.
    int rc = ::glob(text.c_str(), GLOB_NOSORT | GLOB_ALTDIRFUNC, nullptr, &g);
    // No match is not an error: the result is 0 with names empty.
    if (rc == GLOB_NOMATCH) {
        ::globfree(&g);
        return 0;
    }
    if (rc != 0) {
        ::globfree(&g);
        errno = rc == GLOB_NOSPACE ? ENOMEM : EIO;
        return -1;
    }
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
        std::string_view match = g.gl_pathv[i];
        // The base is cut off each match: with folders "dir/", the match "dir/x.c" becomes "x.c".
        // A match not starting with folders is dropped.
        if (match.substr(0, folders.size()) == folders) names->emplace_back(match.substr(folders.size()));
    }
    ::globfree(&g);
    std::sort(names->begin(), names->end());
    // 1 only when a match survived the prefix check.
    return names->empty() ? 0 : 1;
}

// ---- private files of an operation --------------------------------------------

namespace {

// Where a new private entry goes: its folder must be there.
std::optional<plat::ResolvedPath> new_entry(const char* path) {
    // The new name itself is not followed, and RESOLVE_CREATING lets it be absent. A null path
    // resolves as the empty path.
    auto r = resolve(path ? path : "", false, plat::RESOLVE_CREATING);
    // Only the last name may be missing; its parent folder has to exist already.
    if (r && !r->parent_found) {
        errno = ENOENT;
        return std::nullopt;
    }
    return r;
}

}  // namespace

int posix_make_private_dir(const char* path) {
    auto r = new_entry(path);
    // 0700 is further narrowed by the process's umask.
    return r ? ::mkdirat(r->dir.get(), r->name.c_str(), 0700) : -1;
}

int posix_create_private_file(const char* path) {
    auto r = new_entry(path);
    if (!r) return -1;
    int fd;
    // O_EXCL with O_NOFOLLOW makes the open fail when the name already exists, including when it
    // is a link. EINTR retries the open.
    do fd = ::openat(r->dir.get(), r->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// ---- commands of a definition text ---------------------------------------------

int posix_start_reader(const char* command, pid_t* pid) {
    int fd = -1;
    // A null command runs the shell on an empty command string.
    const pid_t child = plat::spawn_argv_reading({"/bin/sh", "-c", command ? command : ""}, fd);
    if (child < 0) {
        errno = plat::errno_from_win32(plat::last_error(), EIO);
        return -1;
    }
    *pid = child;
    return fd;
}

int posix_wait_status(pid_t pid) {
    int status = 0;
    pid_t r;
    // waitpid is retried when a signal interrupts it. The status is returned raw, so callers use
    // the wait macros on it.
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : status;
}
