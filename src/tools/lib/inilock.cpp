#include "inilock.h"

#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/file.h"
#include "platform/path.h"
#include "toollib/ini.h"

IniFileLock::IniFileLock(std::string_view path) {
    // The file is found as ini_load finds it: a link is followed only while
    // it stays inside the drive, so nothing outside is ever locked or waited on.
    const std::string ini = ini_path_of(path);
    for (;;) {
        plat::UniqueFd fd(plat::file_open(ini, plat::OPEN_READ | plat::OPEN_REGULAR));
        if (!fd) return;
        struct stat held {};
        if (fstat(fd.get(), &held) != 0) return;
        int rc;
        do rc = flock(fd.get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return;
        auto now = plat::resolve_path(ini);
        if (now && now->exists && now->st.st_dev == held.st_dev && now->st.st_ino == held.st_ino) {
            fd_ = std::move(fd);
            return;
        }
        // The file was replaced while we waited: lock the one the name now stands for.
    }
}
