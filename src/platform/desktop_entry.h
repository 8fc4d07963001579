// Desktop entry files (freedesktop.org): the texts of the ".directory" file of
// a menu folder and of an application's ".desktop" file, with their values
// escaped and quoted so that any command line and name come back unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// A value of type string: backslash, tab, line ends and a leading or trailing
// blank as escapes.
std::string desktop_escape_string(std::string_view value);

// One argument of an Exec line: put in double quotes when it is empty or
// holds a reserved character ('"', '`', '$' and '\' then escaped by a
// backslash), and every '%' doubled.
std::string desktop_quote_arg(std::string_view arg);

// The Exec value of a command's words (desktop_quote_arg each, joined by
// blanks, escaped as a string); nullopt when there are no words or the
// program's name holds '=', which an Exec line cannot carry.
std::optional<std::string> desktop_exec_value(const std::vector<std::string>& argv);

// "[Desktop Entry]", "Type=Directory", "Name=<name>".
std::string desktop_directory_entry(std::string_view name);
// "[Desktop Entry]", "Type=Application", "Name=<name>", "Exec=<exec>" and,
// with an icon, "Icon=<icon>". exec is already a finished Exec value.
std::string desktop_application_entry(std::string_view name, std::string_view exec,
                                      const std::optional<std::string>& icon);

}  // namespace plat
