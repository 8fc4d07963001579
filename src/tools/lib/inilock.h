// The advisory lock (filelock.h) on an INI file, held for a whole load,
// change and write-back, so two tools changing the same file at once never
// lose an update.
#pragma once

#include <string_view>

#include "filelock.h"

class IniFileLock {
public:
    // path as ini_load takes it (".INI" is added the same way). A file that
    // cannot be opened is not locked: loading it fails anyway.
    explicit IniFileLock(std::string_view path);
    IniFileLock(const IniFileLock&) = delete;
    IniFileLock& operator=(const IniFileLock&) = delete;

private:
    FileLock lock_;
};
