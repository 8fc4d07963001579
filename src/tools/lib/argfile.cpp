/*
 * Opens the files tools read from, refusing a folder even though it opened, so the caller fails as
 * it would on a missing file.
 */
#include "argfile.h"

#include <sys/stat.h>

#include "platform/error.h"
#include "platform/file.h"

int open_read_file(std::string_view path) {
    int fd = plat::file_open(path, plat::OPEN_READ);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        plat::file_close(fd);
        plat::set_last_error(plat::ERR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

int open_argument_file(std::string_view arg) {
    // Only a leading '@' is dropped; a plain path opens unchanged.
    if (is_file_argument(arg)) arg.remove_prefix(1);
    return open_read_file(arg);
}
