// hiveread: prints one registry value as text, without a line end.
//   hiveread [-h hive] -k key|@keyfile -n value-name
// Codes: 0 printed, 1 key or file cannot be opened or the value does not
// render (missing, REG_NONE, unknown type), 2 usage error.
#include <cstdio>
#include <optional>
#include <string>

#include "regargs.h"
#include "regvalue.h"
#include "toolmain.h"
#include "toollib/getopt.h"

namespace {

int usage() { return tool_usage({"usage: hiveread [-h <hive>] -k <key>|@filename ", "-n <value-name>"}); }

int hiveread(int argc, char** argv) {
    plat::reg_key hive = plat::HKEY_LOCAL_MACHINE;
    std::optional<std::string> key_arg, name;
    int c;
    while ((c = toolopt::getopt(argc, argv, "h:n:k:")) != -1) {
        switch (c) {
        case 'h':
            if (auto h = reg_hive_by_name(toolopt::optarg)) hive = *h;
            else return usage();
            break;
        case 'n':
            name = toolopt::optarg;
            break;
        case 'k':
            key_arg = toolopt::optarg;
            break;
        default:
            return usage();
        }
    }
    if (!key_arg || !name) return usage();

    auto key_path = reg_argument_text(*key_arg, AtFileMode::key);
    if (!key_path) return 1;
    plat::reg_key key;
    if (uint32_t rc = plat::reg_open_key(hive, *key_path, key)) {
        reg_print_open_error(rc, 130);
        return 1;
    }
    std::string text;
    int rc = reg_value_text(*key_path, *name, key, text);
    plat::reg_close_key(key);
    if (rc == 0) std::fwrite(text.data(), 1, text.size(), stdout);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, hiveread); }
