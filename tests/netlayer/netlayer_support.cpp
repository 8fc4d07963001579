/*
 * Helpers that build a temporary C: drive for the socket-layer tests and then either run the
 * driver program against it or load the library into the test process. NetDrive writes zkn.ini and
 * copies fixture shared objects under the drive root. It maps backslash path texts to native
 * paths. Run starts the driver with the drive root and a calls-log path set in its environment.
 * Library loads libnetlayer once per process, and ExportAddress resolves symbols through that
 * handle. CallsLog reads the log the fixtures append to, either whole or only the lines starting
 * with a prefix.
 */
#include "netlayer_support.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace nltest {

void NetDrive::Ini(std::string_view text) { kvetest::write_file(c_.native("WINNT/zkn.ini"), text); }

std::string NetDrive::IniText() const { return kvetest::read_file(c_.native("WINNT/zkn.ini")); }

std::string NetDrive::Module(std::string_view fixture, std::string_view name) {
    std::string from = std::string(NETLAYER_FIXTURE_DIR) + "/lib" + std::string(fixture) + ".so";
    kvetest::write_file(c_.native("ZKN/" + std::string(name)), kvetest::read_file(from));
    return "C:\\ZKN\\" + std::string(name);
}

std::string NetDrive::Native(std::string_view path_text) const {
    // Drops the three-character drive prefix, so "C:\ZKN\A.DLL" becomes "ZKN/A.DLL". A text
    // shorter than three characters makes substr throw.
    std::string rel(path_text.substr(3));
    for (char& ch : rel)
        if (ch == '\\') ch = '/';
    return c_.native(rel);
}

std::string NetDrive::Trace() const { return kvetest::read_file(c_.native("NETLAYER.TXT")); }

kvetest::ToolResult NetDrive::Run(std::string_view script, const kvetest::EnvChanges& env) const {
    kvetest::EnvChanges all = {{"KVE_DRIVE_C", c_.root()}, {"KVE_WINDOWS_DIR", std::nullopt},
                               {"ZKNFIX_LOG", c_.native("calls.log")}};
    // The caller's changes are appended after the three defaults, so they follow them in the list
    // handed to run_program.
    all.insert(all.end(), env.begin(), env.end());
    return kvetest::run_program(NETLAYER_DRIVER, {LibraryPath()}, all, script);
}

std::string Network(std::string_view key, std::string_view module, std::string_view more) {
    return "[" + std::string(key) + "-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=" + std::string(module) +
           "\nnetinterface=DLL\n" + std::string(more);
}

std::string LibraryPath() { return NETLAYER_LIBRARY; }

void* Library() {
    // The static is initialised only on the first call, so a failed dlopen leaves it null and
    // every later call aborts.
    static void* handle = dlopen(NETLAYER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "cannot load %s: %s\n", NETLAYER_LIBRARY, dlerror());
        abort();
    }
    return handle;
}

void* ExportAddress(const char* name) {
    void* p = dlsym(Library(), name);
    if (!p) {
        fprintf(stderr, "libnetlayer.so has no export %s\n", name);
        abort();
    }
    return p;
}

std::string CallsLog(const NetDrive& drive) { return kvetest::read_file(drive.drive().native("calls.log")); }

std::string CallsLog(const NetDrive& drive, std::string_view prefix) {
    std::string log = CallsLog(drive), out;
    // Walks the log line by line and keeps each line's newline. For prefix "select " and log
    // "select 1\nclose\nselect 2", the result is "select 1\nselect 2".
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        // A last line with no newline ends at the log's end.
        end = end == std::string::npos ? log.size() : end + 1;
        if (log.compare(at, prefix.size(), prefix) == 0) out += log.substr(at, end - at);
        at = end;
    }
    return out;
}

}  // namespace nltest
