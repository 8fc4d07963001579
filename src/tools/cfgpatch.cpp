// cfgpatch: sets an item of an INI file (-g group -n name -v value), deletes
// one (-r -g group -n name) or deletes a whole group (-r -g group).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "filesay.h"
#include "platform/error.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/ini.h"
#include "toollib/peer_lines.h"
#include "toollib/toollib.h"

namespace {

constexpr std::string_view kTool = "cfgpatch";

// Why a text given on the command line cannot be written so that the next
// load reads it back (a name that begins with a blank would never be read,
// one that begins with ';' would be a comment), or names nothing a file can
// hold (for -r): the option and the reason, or nullopt.
std::optional<std::string> refused_text(const char* group, const char* name, const char* value) {
    auto given = [](const char* text) { return text ? std::optional<std::string_view>(text) : std::nullopt; };
    if (!ini_unwritable(group, given(name), given(value))) return std::nullopt;
    // One part at a time, to name the one at fault.
    const char* option = "-v";
    const char* text = value;
    if (ini_unwritable(group, std::nullopt, std::nullopt)) option = "-g", text = group;
    else if (name && ini_unwritable("", name, std::nullopt)) option = "-n", text = name;
    return std::string(option) + " \"" + tool_escape_controls(text) + "\" is refused: " +
           ini_unwritable(group, given(name), given(value));
}

void say(const std::string& line) {
    std::fprintf(stderr, "%.*s: %s\n", int(kTool.size()), kTool.data(), line.c_str());
}

// Writes the file back and lets it go: 0, or 1 with the reason said.
int release(IniFile* file) {
    const std::string path = file->path;
    if (ini_free(file)) return 0;
    tool_say_unwritten(kTool, path, plat::last_error());
    return 1;
}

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
    const char* path = toolopt::optind < argc ? argv[toolopt::optind] : nullptr;
    if (group) {
        if (auto refused = refused_text(group, name, value)) {
            say(*refused + (path ? "; " + ini_path_of(path) + " was not changed" : std::string()));
            ++errors;
        }
    }
    if (errors) return tool_usage({"usage: cfgpatch [-r] -g group-name ", "[-n variable-name] [-v value] file-name\n"});

    // Loaded for a change: the file's lock is held until it is released.
    // Lines that speak of allowed peers stay as they stood, whatever their
    // form: the agent that reads this file must go on admitting nobody
    // where it did.
    IniFile* file = ini_load(path, 0, ini_line_speaks_of_peers);
    if (!file) {
        tool_say_unloaded(kTool, ini_path_of(path), plat::last_error());
        return 1;
    }
    if (value) {
        // The options were checked against the same rule: the set is taken.
        if (!ini_set(file, group, name, value)) {
            say("-n \"" + tool_escape_controls(name) + "\" was not set in " + file->path + ": " +
                tool_error_text(plat::last_error()) + "; it was not changed");
            file->flags &= ~INI_DIRTY;
            ini_free(file);
            return 1;
        }
        return release(file);
    }
    if (remove) {
        std::string taken;
        switch (ini_remove(file, group, name ? std::optional<std::string_view>(name) : std::nullopt, &taken)) {
        case INI_NO_SECTION:
            say(file->path + " has no group [" + tool_escape_controls(group) + "]: nothing was deleted");
            ini_free(file);  // nothing changed: not written
            return 1;
        case INI_REFUSED:
            // The delete would leave no line that speaks of allowed peers in
            // a file that had one: the agent reading it would admit every
            // host. Nothing is deleted.
            if (name) {
                say(std::string(name) + " of [" + group + "] is not deleted: its line \"" + taken +
                    "\" is the only one in " + file->path +
                    " that speaks of allowed peers, and without it the agent would admit every host");
            } else {
                say("[" + std::string(group) + "] is not deleted: it holds every line in " + file->path +
                    " that speaks of allowed peers (\"" + taken +
                    "\" first), and without them the agent would admit every host");
            }
            ini_free(file);  // nothing changed: not written
            return 1;
        case INI_REMOVED: break;
        }
        // The section found marks the file changed: it is rewritten even
        // when the item was not there.
        return release(file);
    }
    ini_free(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, cfgpatch); }
