// cfgunion: merges every item of every group of one INI file (values with
// their references expanded) into another, which is written back; the file
// merged from is never written.
//   cfgunion dest-ini-file merge-ini-file
// Codes: 0 merged, 1 a file cannot be read or written, or the destination
// cannot hold an item (nothing is written), 2 usage error.
#include <cstdio>

#include "inilock.h"
#include "iniunread.h"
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
    IniFileLock lock(argv[1]);
    IniMergeRefusal refused;
    if (ini_merge(argv[1], argv[2], &refused)) return 0;
    if (refused.why) {
        std::fprintf(stderr, "cfgunion: %s of [%s] in %s is not merged: %s; %s was not changed\n",
                     refused.name.c_str(), refused.section.c_str(), ini_path_of(argv[2]).c_str(), refused.why,
                     ini_path_of(argv[1]).c_str());
    } else if (!tool_say_utf16("cfgunion", argv[2])) {
        tool_say_utf16("cfgunion", argv[1]);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, cfgunion); }
