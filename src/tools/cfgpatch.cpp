// cfgpatch: sets an item of an INI file (-g group -n name -v value), deletes
// one (-r -g group -n name) or deletes a whole group (-r -g group).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "inilock.h"
#include "iniunread.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/ini.h"
#include "toollib/peer_lines.h"

namespace {

int cfgpatch(int argc, char** argv) {
    int errors = 0;
    bool remove = false;
    const char* group = nullptr;
    const char* name = nullptr;
    const char* value = nullptr;
    int c;
    while ((c = toolopt::getopt(argc, argv, "g:n:rv:")) != -1) {
        switch (c) {
        case 'g': group = toolopt::optarg; break;
        case 'n': name = toolopt::optarg; break;
        case 'r': remove = true; break;
        case 'v': value = toolopt::optarg; break;
        default: ++errors; break;
        }
    }
    if (remove && value) ++errors;
    if (!group || toolopt::optind >= argc) ++errors;
    // Without a name the library would delete the group instead of setting anything.
    if (value && !name) ++errors;
    // A text the file could not hold so that the next load reads it back (a
    // name that begins with a blank would never be read, one that begins
    // with ';' would be a comment), or a name that no file holds for -r.
    auto given = [](const char* text) { return text ? std::optional<std::string_view>(text) : std::nullopt; };
    if (group && ini_unwritable(group, given(name), given(value))) ++errors;
    if (errors) return tool_usage({"usage: cfgpatch [-r] -g group-name ", "[-n variable-name] [-v value] file-name\n"});

    const char* path = argv[toolopt::optind];
    IniFileLock lock(path);
    // Lines that speak of allowed peers stay as they stood, whatever their
    // form: the agent that reads this file must go on admitting nobody
    // where it did.
    IniFile* file = ini_load(path, 0, ini_line_speaks_of_peers);
    if (!file) {
        tool_say_utf16("cfgpatch", path);
        return 1;
    }
    if (value) {
        // The options were checked against the same rule: the set is taken.
        if (!ini_set(file, group, name, value)) {
            ini_free(file);
            return 1;
        }
        return ini_free(file) ? 0 : 1;
    }
    if (remove) {
        std::string taken;
        switch (ini_remove(file, group, given(name), &taken)) {
        case INI_NO_SECTION:
            ini_free(file);  // nothing changed: not written
            return 1;
        case INI_REFUSED:
            // The delete would leave no line that speaks of allowed peers in
            // a file that had one: the agent reading it would admit every
            // host. Nothing is deleted.
            if (name) {
                std::fprintf(stderr,
                             "cfgpatch: %s of [%s] is not deleted: its line \"%s\" is the only one in %s that speaks "
                             "of allowed peers, and without it the agent would admit every host\n",
                             name, group, taken.c_str(), file->path.c_str());
            } else {
                std::fprintf(stderr,
                             "cfgpatch: [%s] is not deleted: it holds every line in %s that speaks of allowed peers "
                             "(\"%s\" first), and without them the agent would admit every host\n",
                             group, file->path.c_str(), taken.c_str());
            }
            ini_free(file);  // nothing changed: not written
            return 1;
        case INI_REMOVED: break;
        }
        // The section found marks the file changed: it is rewritten even
        // when the item was not there.
        return ini_free(file) ? 0 : 1;
    }
    ini_free(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, cfgpatch); }
