/*
 * Maps POSIX-style calls onto the platform layer. Open flags become platform open bits, and the
 * platform's error codes become errno values. Writes loop until every byte is out. A directory
 * search is wrapped so that each posix_readdir call hands out one name: posix_opendir starts the
 * search and holds its first result, and each posix_readdir returns the held entry and then
 * fetches the next. The handle posix_opendir returns is freed only by posix_closedir.
 */
#include "package/posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/file.h"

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
    // Any access mode other than write-only or read-write opens for reading, so O_RDONLY needs no
    // case of its own.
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
    // errno is zeroed first so that, on failure, only an errno set by the platform call itself
    // becomes posix_errno's fallback. On success the caller's earlier errno is put back.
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
        // A write of zero bytes while bytes remain is reported as ENOSPC, so the loop cannot spin
        // forever.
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
    // On failure the unique_ptr frees the half-built handle.
    if (!dir->search) return nullptr;
    return dir.release();
}

posix_dirent* posix_readdir(posix_dir* dir) {
    if (!dir || !dir->search) return nullptr;
    std::string name = std::move(dir->find.name);
    // A longer name is cut so that its length fits d_namlen: a 300-character name comes out as 255
    // characters.
    if (name.size() > 255) name.resize(255);
    dir->current.d_namlen = uint16_t(name.size());
    dir->current.d_name = std::move(name);
    // The next entry is fetched before this one is returned. Dropping the search when none is left
    // makes the following call return NULL.
    if (!dir->search->next(dir->find)) dir->search.reset();
    return &dir->current;
}

int posix_closedir(posix_dir* dir) {
    delete dir;
    return 0;
}

int posix_start_preproc(fp_ctx*, const char*) { return 0; }
ioch* posix_start_postproc(fp_ctx*) { return nullptr; }
