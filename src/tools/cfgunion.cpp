// cfgunion: merges every item of every group of one INI file (values with
// their references expanded) into another, which is written back; the file
// merged from is never written.
//   cfgunion dest-ini-file merge-ini-file
// Codes: 0 merged, 1 a file cannot be read or written, or the destination
// cannot hold an item (nothing is written), 2 usage error.
#include <cstdio>

#include "filesay.h"
#include "platform/error.h"
#include "toolmain.h"
#include "toollib/ini.h"

namespace {

int cfgunion(int argc, char** argv) {
    // It takes no option: an argument that looks like one ("--bogus") or an
    // empty name is a usage error, before anything is opened.
    bool bad = argc < 3;
    for (int i = 1; i < argc && !bad; ++i) bad = argv[i][0] == '-' || argv[i][0] == '\0';
    if (bad) {
        std::fprintf(stderr, "usage: %s dest-ini-file merge-ini-file\n", argc > 0 ? argv[0] : "cfgunion");
        return 2;
    }
    // The destination is loaded for a change, and its lock held until it
    // is written back; the file merged from is only read.
    IniMergeRefusal refused;
    if (ini_merge(argv[1], argv[2], &refused)) return 0;
    const uint32_t error = plat::last_error();
    const std::string dest = ini_path_of(argv[1]);
    if (refused.why) {
        std::fprintf(stderr, "cfgunion: %s of [%s] in %s is not merged: %s; %s was not changed\n",
                     refused.name.c_str(), refused.section.c_str(), ini_path_of(argv[2]).c_str(), refused.why,
                     dest.c_str());
    } else if (!refused.unloaded.empty()) {
        tool_say_unloaded("cfgunion", refused.unloaded, error);
    } else {
        tool_say_unwritten("cfgunion", dest, error);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, cfgunion); }
