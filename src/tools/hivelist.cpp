// hivelist: lists a registry key's subkeys, then each value with its type's
// description and its data.
//   hivelist key-path [hive]
// Codes: 0 listed, 1 the key cannot be opened, 2 usage error (also a key
// path that begins with '-' or names no key).
#include <cstdio>
#include <optional>
#include <string>

#include "regargs.h"
#include "regvalue.h"
#include "toolmain.h"

namespace {

int hivelist(int argc, char** argv) {
    std::optional<plat::reg_key> hive = plat::HKEY_LOCAL_MACHINE;
    if (argc == 3) hive = reg_hive_by_name(argv[2]);
    // An option ("--help", "-x") is no key, and a key path must name a key:
    // either is a usage error rather than a listing of something else.
    if ((argc != 2 && argc != 3) || !hive || argv[1][0] == '-' || reg_names_no_key(argv[1])) {
        std::fprintf(stderr, "usage: %s key-path [key-root]\n", argv[0]);
        return 2;
    }
    plat::RegReadTransaction snapshot;  // one state of the key, and its locks taken once
    plat::reg_key key;
    if (uint32_t rc = plat::reg_open_key(*hive, argv[1], key)) {
        reg_print_open_error(rc, 385);
        return 1;
    }
    std::string name;
    for (uint32_t i = 0; plat::reg_enum_key(key, i, name) == plat::ERR_SUCCESS; ++i) std::printf("%s\n", name.c_str());

    // The value count is asked once; without it the values are read until
    // the store has no more.
    plat::RegKeyInfo info;
    uint32_t count = UINT32_MAX;
    if (uint32_t rc = plat::reg_query_info_key(key, info)) std::printf("*** ERROR: RegQIK = %d, %d\n", int(rc), 69);
    else count = info.values;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < count; ++i) {
        name.clear();
        uint32_t rc = plat::reg_enum_value(key, i, name, &type, &data);
        if (rc != plat::ERR_SUCCESS) {
            if (!(rc == plat::ERR_NO_MORE_ITEMS && count == UINT32_MAX))
                std::printf("Line:%d 0 based index = %d, retValue = %d, ValueLen = %d", 313, int(i), int(rc),
                            int(name.size()));
            break;
        }
        std::printf("%d) %s ", int(i), name.empty() ? "<NO NAME>" : name.c_str());
        print_typed_value(type, data);
    }
    plat::reg_close_key(key);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, hivelist); }
