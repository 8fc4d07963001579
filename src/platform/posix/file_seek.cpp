#include "platform/file_seek.h"

#include <unistd.h>

#include "platform/error.h"

namespace plat {

int64_t file_seek(int fd, int64_t offset, int origin) {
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

}  // namespace plat
