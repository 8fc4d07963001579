#include "inilock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path.h"
#include "toollib/ini.h"

IniFileLock::IniFileLock(std::string_view path) {
    auto native = plat::native_path(ini_path_of(path));
    if (!native) return;
    for (;;) {
        int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return;
        struct stat held {};
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return;
        }
        int rc;
        do rc = flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        struct stat now {};
        if (rc == 0 && ::stat(native->c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
        if (rc != 0) return;
        // The file was replaced while we waited: lock the one the name now stands for.
    }
}

IniFileLock::~IniFileLock() {
    if (fd_ >= 0) ::close(fd_);
}
