#include "toollib/toollib.h"

std::string tool_progman_command(std::optional<std::string_view> group, std::optional<std::string_view> icon,
                                 std::optional<std::string_view> title, std::optional<std::string_view> command,
                                 int remove) {
    std::string g(group.value_or(""));
    if (remove && group && !icon && !title && !command) return "[deletegroup(" + g + ")]";
    if (!title) title = command;
    if (remove && !title) return {};  // an icon alone names no item
    std::string out = "[creategroup(" + g + ")]";
    if (remove) {
        out += "[deleteitem(";
        out += *title;
    } else {
        out += "[additem(";
        out += command.value_or("");
        out += ",";
        out += title.value_or("");
        if (icon) {
            out += ",";
            out += *icon;
        }
    }
    out += ")]";
    return out;
}
