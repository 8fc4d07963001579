// An advisory lock (flock) on an INI file, held for a whole load, change and
// write-back, so two tools changing the same file at once never lose an
// update. The write-back renames a new file over the old one: a waiter that
// then gets the lock on the old file sees the name now stands for another
// file and locks that one instead.
#pragma once

#include <string_view>

#include "platform/unique_fd.h"

class IniFileLock {
public:
    // path as ini_load takes it (".INI" is added the same way). A file that
    // cannot be opened is not locked: loading it fails anyway.
    explicit IniFileLock(std::string_view path);
    IniFileLock(const IniFileLock&) = delete;
    IniFileLock& operator=(const IniFileLock&) = delete;

private:
    plat::UniqueFd fd_;
};
