#include "filelock.h"

#include <cerrno>
#include <sys/file.h>

#include "platform/file.h"
#include "platform/path.h"

FileLock::FileLock(std::string_view path) {
    for (;;) {
        plat::UniqueFd fd(plat::file_open(path, plat::OPEN_READ | plat::OPEN_REGULAR));
        if (!fd) return;
        struct stat held {};
        if (fstat(fd.get(), &held) != 0) return;
        int rc;
        do rc = flock(fd.get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return;
        auto now = plat::resolve_path(path);
        if (now && now->exists && same_file(now->st, held)) {
            fd_ = std::move(fd);
            st_ = held;
            return;
        }
        // The file was replaced while we waited: lock the one the name now stands for.
    }
}
