// Program Manager of our own: a window of class "PROGMAN" that answers the
// DDE conversation with application and topic "PROGMAN" and carries out its
// commands on freedesktop.org desktop entries. A group is a folder with a
// ".directory" file, an item a "<title>.desktop" file in its group's folder,
// all under the folder KVE_PROGMAN_DIR (default
// "/usr/local/share/applications").
//
// The command text is read whole before anything changes, and only these
// commands, each in brackets, names in any case, are understood:
//   [creategroup(group)]            makes the group when missing; it becomes current
//   [additem(command,title[,icon])] writes or replaces the item in the current group
//   [deleteitem(title)]             removes the item from the current group
//   [deletegroup(group)]            removes the group's entries, then its folder once empty
// An argument may stand in double quotes, and must when it holds a ','.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace plat {

// The folder of the groups.
std::string progman_dir();

// Program Manager's window, started on first use when its folder exists or can
// be made; 0 when it cannot.
HWND progman_window();

struct ProgmanCommand {
    enum class Kind { CreateGroup, AddItem, DeleteItem, DeleteGroup };
    Kind kind;
    std::vector<std::string> args;
};

// The commands of a whole text; nullopt when anything in it is not understood,
// an argument is not printable UTF-8, or a group or title is empty, "." or
// "..", or holds '/'.
std::optional<std::vector<ProgmanCommand>> progman_parse(std::string_view text);

// What one conversation keeps between commands: the current group, as the
// name of its folder.
struct ProgmanConversation {
    std::string current_group;
};

// Reads text whole, then carries out its commands in order. false when the
// text is refused (nothing changed) or at the first command that cannot be
// carried out (a missing group or item, no current group); the commands
// before it stay done.
bool progman_execute(std::string_view text, ProgmanConversation& conversation);

}  // namespace plat
