#include "agent/transfer/iovec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/base/log.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_replace.h"
#include "platform/folder_batch.h"
#include "platform/path.h"

struct vec_stream {
    int fd = -1;  // owned by update when there is one
    // Set for a stream being written: the content goes in place on commit,
    // and is dropped with the stream otherwise.
    std::unique_ptr<plat::FileUpdate> update;
    // The file is read and written in large pieces: bytes read ahead
    // ([at, buffer.size()) not yet given out), or bytes written and not yet
    // in the file (all of buffer). A write error then shows at the latest
    // when the stream is committed.
    std::vector<char> buffer;
    std::size_t at = 0;
    ~vec_stream() {
        if (!update && fd >= 0) plat::file_close(fd);
    }
};

namespace {

// The size of one read or write of file data.
constexpr std::size_t kPiece = std::size_t(256) << 10;

// Writes what the stream holds; 0, or -1 with errno set (the bytes are then
// dropped: the stream failed).
int flush(vec_stream* s) {
    if (s->buffer.empty()) return 0;
    errno = 0;
    const int rc = plat::file_write_all(s->fd, s->buffer.data(), s->buffer.size());
    s->buffer.clear();
    if (rc != 0) {
        errno = errno ? errno : plat::errno_from_win32(plat::last_error(), EIO);
        return -1;
    }
    return 0;
}

// errno for a failure: the call's own errno, else one matching the Win32 code
// the platform layer reported (its NT checks set no errno).
int errno_from_last_error(int own) { return own ? own : plat::errno_from_win32(plat::last_error(), EIO); }

vec_stream* default_open(const char* name, const char* mode) {
    auto s = std::unique_ptr<vec_stream>(new (std::nothrow) vec_stream);
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!name) {
        s->fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (s->fd < 0) return nullptr;
        return s.release();
    }
    const std::string_view m = mode ? mode : "rb";
    errno = 0;
    if (m.find('w') != std::string_view::npos || m.find('a') != std::string_view::npos) {
        s->update = m.find('a') != std::string_view::npos ? plat::FileUpdate::append(name) : plat::FileUpdate::replace(name);
        if (!s->update) {
            errno = errno_from_last_error(0);
            return nullptr;
        }
        s->fd = s->update->fd();
        return s.release();
    }
    s->fd = plat::file_open(name, plat::OPEN_READ | plat::OPEN_REGULAR, 0666);
    if (s->fd < 0) {
        errno = errno_from_last_error(0);
        return nullptr;
    }
    return s.release();
}

int default_close(vec_stream* s) {
    if (!s) return -1;
    int rc;
    if (s->update) {
        errno = 0;
        // Content that could not be written all is never put in place.
        rc = flush(s);
        if (rc == 0) rc = s->update->commit();
        if (rc != 0) errno = errno_from_last_error(errno);
    } else {
        rc = plat::file_close(s->fd);
        s->fd = -1;
    }
    delete s;
    return rc < 0 ? -1 : 0;
}

int default_read(char* buffer, int n, vec_stream* s) {
    if (!s || n < 0) return -1;
    const std::size_t want = static_cast<std::size_t>(n);
    if (s->at == s->buffer.size()) {
        // A large read goes straight to the caller; small ones share a piece.
        if (want >= kPiece) {
            const long got = plat::file_read(s->fd, buffer, want);
            return got < 0 ? -1 : static_cast<int>(got);
        }
        s->buffer.resize(kPiece);
        const long got = plat::file_read(s->fd, s->buffer.data(), kPiece);
        s->buffer.resize(got < 0 ? 0 : std::size_t(got));
        s->at = 0;
        if (got < 0) return -1;
    }
    const std::size_t k = std::min(want, s->buffer.size() - s->at);
    std::memcpy(buffer, s->buffer.data() + s->at, k);
    s->at += k;
    return static_cast<int>(k);
}

int default_write(const char* buffer, int n, vec_stream* s) {
    if (!s || n < 0) return -1;
    if (n == 0) return 0;
    const std::size_t size = static_cast<std::size_t>(n);
    errno = 0;
    if (s->buffer.size() + size > kPiece && flush(s) != 0) return -1;
    if (size >= kPiece) {
        if (plat::file_write_all(s->fd, buffer, size) != 0) {
            errno = errno_from_last_error(errno);
            return -1;
        }
        return n;
    }
    s->buffer.insert(s->buffer.end(), buffer, buffer + size);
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
    if (static_cast<unsigned>(index) < 4) return false;
    agent_log(LOG_PLAIN | LOG_FAILED, 876, index);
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
    table[index].store(r ? r : kDefaults[index]);
    return 0;
}

vec_stream* vec_open(const char* name, const char* mode) {
    return reinterpret_cast<vec_open_fn>(table[VEC_OPEN].load())(name, mode);
}
vec_stream* vec_open_in(std::shared_ptr<plat::HeldFolder> folder, const char* name, const char* path,
                        plat::FolderBatch& batch) {
    const int dirfd = folder->fd.get();
    if (table[VEC_OPEN].load() != kDefaults[VEC_OPEN]) {
        // The replaced routine opens by name: a link there is refused first.
        auto e = plat::lookup_in_folder(dirfd, name);
        if (!e || (e->exists && S_ISLNK(e->st.st_mode))) {
            errno = e ? ELOOP : errno_from_last_error(0);
            return nullptr;
        }
        return vec_open(path, "wb");
    }
    auto s = std::unique_ptr<vec_stream>(new (std::nothrow) vec_stream);
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    errno = 0;
    s->update = plat::FileUpdate::replace_in(std::move(folder), name, path, batch);
    if (!s->update) {
        // A link in the entry's place is refused as a link, not as a file.
        auto e = plat::lookup_in_folder(dirfd, name);
        errno = e && e->exists && S_ISLNK(e->st.st_mode) ? ELOOP : errno_from_last_error(0);
        return nullptr;
    }
    s->fd = s->update->fd();
    return s.release();
}
vec_stream* vec_open_read_in(const plat::HeldFolder& folder, const char* name, const char* path) {
    if (table[VEC_OPEN].load() != kDefaults[VEC_OPEN]) return vec_open(path, "rb");
    auto s = std::unique_ptr<vec_stream>(new (std::nothrow) vec_stream);
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    s->fd = plat::file_open_regular_in(folder.fd.get(), name);
    if (s->fd < 0) {
        errno = errno_from_last_error(0);
        return nullptr;
    }
    return s.release();
}
int vec_close(vec_stream* stream) { return reinterpret_cast<vec_close_fn>(table[VEC_CLOSE].load())(stream); }
int vec_read(char* buffer, int n, vec_stream* stream) {
    return reinterpret_cast<vec_read_fn>(table[VEC_READ].load())(buffer, n, stream);
}
int vec_write(const char* buffer, int n, vec_stream* stream) {
    return reinterpret_cast<vec_write_fn>(table[VEC_WRITE].load())(buffer, n, stream);
}

namespace {

// Streams the default open routine made, as long as the table closes them.
bool default_streams() { return table[VEC_CLOSE].load() == kDefaults[VEC_CLOSE]; }

}  // namespace

int vec_write_through(const char* buffer, int n, vec_stream* s) {
    // Streams of a replaced routine are not ours to look into.
    if (!s || n <= 0 || table[VEC_OPEN].load() != kDefaults[VEC_OPEN] ||
        table[VEC_WRITE].load() != kDefaults[VEC_WRITE] || !s->update)
        return vec_write(buffer, n, s);
    errno = 0;
    if (flush(s) != 0) return -1;
    if (s->update->write(buffer, std::size_t(n)) != 0) {
        errno = errno_from_last_error(errno);
        return -1;
    }
    return n;
}

int vec_commit(vec_stream* stream, const char* name, const vec_attributes* a) {
    if (!stream) return -1;
    if (!default_streams() || !stream->update) {
        int rc = vec_close(stream);
        if (rc == 0 && a && name) {
            if (a->writable >= 0) plat::set_writable(name, a->writable != 0);
            if (a->mtime >= 0 && plat::set_file_times(name, a->atime, a->mtime) != 0) rc = -1;
        }
        return rc;
    }
    errno = 0;
    int rc = flush(stream);
    if (rc == 0 && a && a->writable >= 0 && stream->update->set_writable(a->writable != 0) != 0) rc = -1;
    if (rc == 0 && a && a->mtime >= 0 && stream->update->set_times(a->atime, a->mtime) != 0) rc = -1;
    if (rc == 0) rc = stream->update->commit();
    if (rc != 0) errno = errno_from_last_error(errno);
    const int e = errno;
    delete stream;  // an update not committed is dropped with it
    errno = e;
    return rc;
}

void vec_discard(vec_stream* stream) {
    if (!stream) return;
    if (!default_streams()) {
        vec_close(stream);
        return;
    }
    delete stream;
}
