#include "toollib/toollib.h"

namespace {

// An item's field with a ',' would shift the fields after it: it goes in
// double quotes, which Program Manager reads as one field.
std::string item_field(std::string_view field) {
    if (field.find(',') == std::string_view::npos) return std::string(field);
    return "\"" + std::string(field) + "\"";
}

}  // namespace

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
        out += item_field(*title);
    } else {
        out += "[additem(";
        out += item_field(command.value_or(""));
        out += ",";
        out += item_field(title.value_or(""));
        if (icon) {
            out += ",";
            out += item_field(*icon);
        }
    }
    out += ")]";
    return out;
}
