/*
 * Seeks, reads at an offset and takes a file's size through its descriptor, turning each failure
 * into the platform's last error and returning -1 or false.
 */
#include "platform/file_seek.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace plat {

int64_t file_seek(int fd, int64_t offset, int origin) {
    // Any origin other than the three named ones is refused before lseek is called.
    int whence = origin == FILE_BEGIN ? SEEK_SET : origin == FILE_CURRENT ? SEEK_CUR : origin == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        set_last_error(ERR_INVALID_PARAMETER);
        return -1;
    }
    off_t pos = ::lseek(fd, off_t(offset), whence);
    if (pos < 0) {
        set_last_error_from_errno();
        return -1;
    }
    return int64_t(pos);
}

bool file_read_at(int fd, void* buf, std::size_t len, int64_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    // pread may return fewer bytes than asked: asking 10 at 100 and getting 6 moves on to ask 4 at
    // 106. End of file before len bytes returns false with no error set.
    while (len > 0) {
        ssize_t n = ::pread(fd, p, len, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) set_last_error_from_errno();
            return false;
        }
        p += n;
        len -= std::size_t(n);
        offset += n;
    }
    return true;
}

int64_t file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        set_last_error_from_errno();
        return -1;
    }
    // Only a regular file's size is given.
    if (!S_ISREG(st.st_mode)) {
        set_last_error(ERR_ACCESS_DENIED);
        return -1;
    }
    return int64_t(st.st_size);
}

}  // namespace plat
