// cfgunion: merges every item of every group of one INI file (values with
// their references expanded) into another, which is written back; the file
// merged from is never written.
#include <cstdio>

#include "inilock.h"
#include "toolmain.h"
#include "toollib/ini.h"

namespace {

int cfgunion(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s dest-ini-file merge-ini-file\n", argc > 0 ? argv[0] : "cfgunion");
        return 2;
    }
    IniFileLock lock(argv[1]);
    return ini_merge(argv[1], argv[2]) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, cfgunion); }
