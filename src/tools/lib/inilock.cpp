#include "inilock.h"

#include "toollib/ini.h"

// The file is found as ini_load finds it.
IniFileLock::IniFileLock(std::string_view path) : lock_(ini_path_of(path)) {}
