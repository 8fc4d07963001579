// hivewrite: writes one registry value, creating its key.
//   hivewrite [-h hive] -k key|@keyfile -n value-name -v value|@file [-b]
// -b stores the bytes of the '@' file as they are. Codes: 0 written, 1 a file
// cannot be opened or is too large, 2 usage error (also a key path, given or
// read from its file, that names no key below the hive or holds a control
// character or a UTF-8 byte-order mark, and a text value that holds a NUL),
// -1 the key cannot be had or the value cannot be written (exit status 255).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "regargs.h"
#include "regvalue.h"
#include "argfile.h"
#include "platform/text_lines.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/toollib.h"

namespace {

int usage() {
    return tool_usage(
        {"usage: hivewrite [-h <hive>] -k <key>|@keyfilename ", "-n <value-name> -v <value-string>|@filename"});
}

// A key that no reader finds again as it was written (reg_key_refusal) is
// refused, with why.
bool key_refused(const std::string& key) {
    const char* why = reg_key_refusal(key);
    if (!why) return false;
    std::string shown = tool_escape_controls(key);
    // The mark by its bytes, as a control character is shown by its escape.
    const std::string_view mark_shown = "\\xEF\\xBB\\xBF";
    for (std::size_t at = 0; (at = shown.find(plat::UTF8_MARK, at)) != std::string::npos; at += mark_shown.size())
        shown.replace(at, plat::UTF8_MARK.size(), mark_shown);
    std::printf("*** ERROR: the key \"%s\" holds %s: nothing written\n", shown.c_str(), why);
    return true;
}

// A text value is stored with a NUL after it, where every reader ends it: a
// NUL inside would cut the string, or split one string of a list in two.
bool value_refused(const std::string& value) {
    if (value.find('\0') == std::string::npos) return false;
    std::printf("*** ERROR: the value holds a NUL, where its text would end: nothing written\n");
    return true;
}

int hivewrite(int argc, char** argv) {
    plat::reg_key hive = plat::HKEY_LOCAL_MACHINE;
    std::optional<std::string> key_arg, name, value_arg;
    bool binary = false;
    int c;
    while ((c = toolopt::getopt(argc, argv, "bh:v:n:k:")) != -1) {
        switch (c) {
        case 'b':
            binary = true;
            break;
        case 'h':
            if (auto h = reg_hive_by_name(toolopt::optarg)) hive = *h;
            else return usage();
            break;
        case 'v':
            value_arg = toolopt::optarg;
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
    if (!key_arg || !name || !value_arg) return usage();
    // A value is never written into the root of a hive: the key must name one.
    if (reg_names_no_key(*key_arg)) return usage();
    if (binary && !is_file_argument(*value_arg)) return usage();

    auto value = reg_argument_text(*value_arg, binary ? AtFileMode::binary : AtFileMode::text);
    if (!value) return 1;
    auto key_path = reg_argument_text(*key_arg, AtFileMode::key);
    if (!key_path) return 1;
    if (reg_names_no_key(*key_path)) return usage();  // an empty key file
    // Binary data is stored byte for byte, NULs and all.
    if (key_refused(*key_path) || (!binary && value_refused(*value))) return 2;
    return reg_set_value(hive, *key_path, *name, *value, binary);
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, hivewrite); }
