/*
 * Routes the file transfer's opens, closes, reads and writes through a process-wide table of four
 * atomic function pointers. The table starts with defaults built on the platform file layer. A
 * default stream holds only a descriptor; it is allocated by the default open and freed by the
 * default close. Each vec_ call loads its entry at call time and casts it back to its own
 * signature.
 */
#include "agent/iovec.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "agent/agent_log.h"
#include "platform/error.h"
#include "platform/file.h"

struct vec_stream {
    int fd;
};

namespace {

// errno for a failure: the call's own errno, else one matching the Win32 code
// the platform layer reported (its NT checks set no errno).
int errno_from_last_error(int own) {
    if (own) return own;
    switch (plat::last_error()) {
    case plat::ERR_FILE_NOT_FOUND:
    case plat::ERR_PATH_NOT_FOUND: return ENOENT;
    case plat::ERR_ACCESS_DENIED: return EACCES;
    case plat::ERR_DISK_FULL: return ENOSPC;
    case plat::ERR_NOT_ENOUGH_MEMORY: return ENOMEM;
    // Any other platform code, including none, maps to EIO.
    default: return EIO;
    }
}

vec_stream* default_open(const char* name, const char* mode) {
    int fd;
    if (!name) {
        // A null name duplicates standard input to a new descriptor numbered 3 or above with
        // close-on-exec, so closing the stream never closes descriptor 0.
        fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return nullptr;
    } else {
        const std::string_view m = mode ? mode : "rb";
        unsigned flags = plat::OPEN_READ;
        // When both 'w' and 'a' appear, 'w' wins; a mode with neither letter reads, and a null
        // mode acts as "rb".
        if (m.find('w') != std::string_view::npos) {
            flags = plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_TRUNCATE | plat::OPEN_NOFOLLOW;
        } else if (m.find('a') != std::string_view::npos) {
            flags = plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_APPEND | plat::OPEN_NOFOLLOW;
        }
        // For "wb+" the write bit is swapped for read-write; for "rb+" the read bit stays and
        // read-write is added.
        if (m.find('+') != std::string_view::npos) flags = (flags & ~plat::OPEN_WRITE) | plat::OPEN_READWRITE;
        // errno is cleared so that errno_from_last_error can tell whether file_open set its own
        // value.
        errno = 0;
        fd = plat::file_open(name, flags, 0666);
        if (fd < 0) {
            errno = errno_from_last_error(errno);
            return nullptr;
        }
    }
    // If the allocation fails, the descriptor is closed so it does not leak, and nullptr is
    // returned with ENOMEM.
    auto* s = new (std::nothrow) vec_stream{fd};
    if (!s) {
        ::close(fd);
        errno = ENOMEM;
    }
    return s;
}

int default_close(vec_stream* s) {
    if (!s) return -1;
    // The stream is freed whatever the close returned; only the result tells the caller.
    const int rc = plat::file_close(s->fd);
    delete s;
    return rc < 0 ? -1 : 0;
}

int default_read(char* buffer, int n, vec_stream* s) {
    // A negative n is rejected here, because cast to size_t it would become a huge length.
    if (!s || n < 0) return -1;
    const long got = plat::file_read(s->fd, buffer, static_cast<std::size_t>(n));
    return got < 0 ? -1 : static_cast<int>(got);
}

int default_write(const char* buffer, int n, vec_stream* s) {
    if (!s || n < 0) return -1;
    if (n == 0) return 0;
    errno = 0;
    // file_write_all writes everything or fails, so the result is n or -1 and never a partial
    // count.
    if (plat::file_write_all(s->fd, buffer, static_cast<std::size_t>(n)) != 0) {
        errno = errno_from_last_error(errno);
        return -1;
    }
    return n;
}

const vec_routine kDefaults[4] = {
    reinterpret_cast<vec_routine>(&default_open),
    reinterpret_cast<vec_routine>(&default_close),
    reinterpret_cast<vec_routine>(&default_read),
    reinterpret_cast<vec_routine>(&default_write),
};

std::atomic<vec_routine> table[4] = {kDefaults[0], kDefaults[1], kDefaults[2], kDefaults[3]};

bool bad_index(int index) {
    // The unsigned cast turns a negative index into a huge value, so one comparison rejects both
    // -1 and 4.
    if (static_cast<unsigned>(index) < 4) return false;
    agent_log(1, 876, index);
    return true;
}

}  // namespace

int vec_get(int index, vec_routine* out) {
    if (bad_index(index)) return -1;
    if (out) *out = table[index].load();
    return 0;
}

int vec_set(int index, vec_routine r) {
    if (bad_index(index)) return -1;
    // Because a null routine restores the default, no entry can be left null.
    table[index].store(r ? r : kDefaults[index]);
    return 0;
}

vec_stream* vec_open(const char* name, const char* mode) {
    // The entry is loaded on every call, so a vec_set takes effect at the next call.
    return reinterpret_cast<vec_open_fn>(table[VEC_OPEN].load())(name, mode);
}
int vec_close(vec_stream* stream) { return reinterpret_cast<vec_close_fn>(table[VEC_CLOSE].load())(stream); }
int vec_read(char* buffer, int n, vec_stream* stream) {
    return reinterpret_cast<vec_read_fn>(table[VEC_READ].load())(buffer, n, stream);
}
int vec_write(const char* buffer, int n, vec_stream* stream) {
    return reinterpret_cast<vec_write_fn>(table[VEC_WRITE].load())(buffer, n, stream);
}
