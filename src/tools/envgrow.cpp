// envgrow: appends a directory to the system search path of the current
// control set, keeping the path it had as "oldpath".
//   envgrow directory
// Codes: 0 appended, 1 a key cannot be opened, the path does not render or
// is not a string, or a write fails (nothing more is written), 2 usage error
// (also an argument that is empty, begins with '-' or holds a line end).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "regargs.h"
#include "regvalue.h"
#include "toolmain.h"

namespace {

int append_to_path(plat::reg_key env, const std::string& directory) {
    // Read and both writes in one transaction: two runs at once each append.
    plat::RegWriteTransaction txn;
    if (txn.status() != plat::ERR_SUCCESS) return 1;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    if (reg_find_value("path", env, &data, &type) < 0) return 1;
    // Anything but a string would be stored back as its hex text.
    if (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ) return 1;
    std::string path;
    if (!reg_render_value(type, data, path)) return 1;
    if (reg_set_value(env, "", "oldpath", path, false) != 0) return 1;
    if (reg_set_value(env, "", "path", path + ";" + directory, false) != 0) return 1;
    return txn.commit() == plat::ERR_SUCCESS ? 0 : 1;
}

// What goes into the search path must be a directory: an option ("--help",
// "-h"), an empty text or a text with a line end never is, and would stay in
// every process's path.
bool directory_argument_ok(std::string_view arg) {
    return !arg.empty() && arg.front() != '-' && arg.find_first_of("\r\n") == std::string_view::npos;
}

int envgrow(int argc, char** argv) {
    if (argc != 2 || !directory_argument_ok(argv[1])) {
        std::printf("usage: key-path \n");
        return 2;
    }
    plat::reg_key select;
    if (uint32_t rc = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, "SYSTEM\\Select", select)) {
        reg_print_open_error(rc, 46);
        return 1;
    }
    std::string current;
    reg_value_text("SYSTEM\\Select", "Current", select, current);
    plat::reg_close_key(select);
    long set = std::strtol(current.c_str(), nullptr, 10);

    const char* format = "system\\controlset%03ld\\control\\session manager\\environment";
    std::string env_path(std::size_t(std::snprintf(nullptr, 0, format, set)), '\0');
    std::snprintf(env_path.data(), env_path.size() + 1, format, set);
    plat::reg_key env;
    if (uint32_t rc = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, env_path, env)) {
        reg_print_open_error(rc, 73);
        return 1;
    }
    int code = append_to_path(env, argv[1]);
    plat::reg_close_key(env);
    return code;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, envgrow); }
