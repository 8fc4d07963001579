// cfgpatch: sets an item of an INI file (-g group -n name -v value), deletes
// one (-r -g group -n name) or deletes a whole group (-r -g group).
#include <cstdio>
#include <string_view>

#include "inilock.h"
#include "iniunread.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/ini.h"
#include "toollib/peer_lines.h"

namespace {

// A group, name or value that would read back as something else at the next
// load: a line end splits the line, ']' ends a group name early, '=' ends an
// item name early, and a name that begins with ';' or '[' reads as a comment
// or a group header.
bool well_formed(const char* group, const char* name, const char* value) {
    auto has_any = [](const char* text, std::string_view chars) {
        return text && std::string_view(text).find_first_of(chars) != std::string_view::npos;
    };
    if (has_any(group, "\r\n]") || has_any(name, "\r\n=") || has_any(value, "\r\n")) return false;
    return !name || (name[0] != ';' && name[0] != '[');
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
    if (!well_formed(group, name, value)) ++errors;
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
        ini_set(file, group, name, value);
        return ini_free(file) ? 0 : 1;
    }
    if (remove) {
        IniSection* section = ini_find_section(file, group);
        if (!section) {
            ini_free(file);  // nothing changed: not written
            return 1;
        }
        if (!name) {
            ini_delete_section(file, section);
        } else if (IniItem* item = ini_find_item(file, group, name)) {
            // The file's only line that speaks of peers, there by its value
            // (an entry glued into it): without it the agent reading this
            // file would admit every host. Nothing is deleted.
            if (ini_holds_last_kept_line(file, *item, "")) {
                std::fprintf(stderr,
                              "cfgpatch: %s of [%s] is not deleted: its line \"%s=%s\" is the only one in %s that "
                              "speaks of allowed peers, and without it the agent would admit every host\n",
                              name, group, item->name.c_str(), item->value.c_str(), file->path.c_str());
                file->flags &= ~INI_DIRTY;
                ini_free(file);
                return 1;
            }
            ini_delete_item(section, item);
        }
        // The find marked the file changed: it is rewritten even when the item was not there.
        return ini_free(file) ? 0 : 1;
    }
    ini_free(file);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, cfgpatch); }
