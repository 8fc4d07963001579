/*
 * Reports free space on a drive by mapping the drive to its root folder and querying statvfs,
 * retried while interrupted; on failure it sets the last error and returns false.
 */
#include "platform/diskfree.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/path.h"

namespace plat {

bool disk_free_space(char drive, uint64_t& free_bytes) {
    auto root = drive_root(drive);
    if (!root) {
        set_last_error(ERR_PATH_NOT_FOUND);
        return false;
    }
    struct statvfs st {};
    int rc;
    do rc = ::statvfs(root->c_str(), &st);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        set_last_error_from_errno();
        return false;
    }
    // f_bavail counts only blocks open to unprivileged users, in units of f_frsize, and both are
    // widened before the multiply.
    free_bytes = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
    return true;
}

}  // namespace plat
