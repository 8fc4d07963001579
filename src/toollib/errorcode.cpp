#include <cstdio>
#include <string>

#include "platform/env.h"
#include "platform/file.h"
#include "toollib/toollib.h"

std::string tool_error_code_path(const std::string& temp_dir) {
    std::string path = temp_dir;
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
    return path + "error.qva";
}

int tool_write_error_code(int code) {
    auto temp = tool_temp_dir();
    if (!temp) {
        std::fprintf(stderr, "cannot write the error-code file: no TEMP directory\n");
        return code;
    }
    std::string path = tool_error_code_path(*temp);
    std::string line = "ErrorCode " + std::to_string(code) + "\n";
    // Overwritten in place and then cut to the line: emptying the file first
    // makes the file system flush it at close, and every tool run would wait
    // for the disk.
    // Only the agent's own user may write to it, whatever the umask: its code
    // can ask for a restart.
    int fd = plat::file_open(path, plat::OPEN_WRITE | plat::OPEN_CREATE, 0644);
    bool ok = fd >= 0 && plat::file_write_all(fd, line.data(), line.size()) == 0 &&
              plat::file_set_size(fd, line.size()) == 0;
    if (fd >= 0 && plat::file_close(fd) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "cannot write the error-code file %s\n", path.c_str());
    return code;
}

std::optional<std::string> tool_temp_dir() {
    std::string temp = plat::env_get("TEMP").value_or("C:\\TEMP");
    if (!plat::path_exists(temp)) {
        // What lies in it steers the agent (lock files, the error-code file
        // that can ask for a restart): others may not make names there,
        // whatever the umask.
        if (tool_mkdir_p(temp, 0755) != 0) return std::nullopt;
        return temp;
    }
    if (!plat::is_directory(temp)) return std::nullopt;
    return temp;
}
