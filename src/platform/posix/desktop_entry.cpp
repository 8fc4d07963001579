/*
 * Builds the text of desktop entry files. Arguments are quoted for an Exec line, the joined line
 * is then escaped as a string value, and names and icons are escaped before Directory and
 * Application entries are assembled.
 */
#include "platform/desktop_entry.h"

namespace plat {

std::string desktop_escape_string(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        switch (c) {
        // Backslash, tab, newline and carriage return become two-character escapes, so the value
        // stays on one line.
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case ' ':
            // Blanks around the value are dropped by readers; inside it they stay.
            out += (i == 0 || i + 1 == value.size()) ? "\\s" : " ";
            break;
        default: out += c;
        }
    }
    return out;
}

std::string desktop_quote_arg(std::string_view arg) {
    // Any of these characters, or an empty argument, makes the argument quoted.
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        // Inside quotes, a double quote, backquote, dollar or backslash gets a backslash. A
        // percent is doubled whether quoted or not, so "50%" becomes "50%%" and is not read as a
        // field code.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
        if (c == '%') out += '%';
    }
    if (quote) out += '"';
    return out;
}

std::optional<std::string> desktop_exec_value(const std::vector<std::string>& argv) {
    // nullopt for an empty argv, an empty program, or a program name that holds '='.
    if (argv.empty() || argv[0].empty() || argv[0].find('=') != std::string::npos) return std::nullopt;
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line += ' ';
        line += desktop_quote_arg(a);
    }
    // Escaping after quoting doubles the quoting's backslashes: the argument a"b quotes to "a\"b"
    // and is written "a\\"b".
    return desktop_escape_string(line);
}

std::string desktop_directory_entry(std::string_view name) {
    return "[Desktop Entry]\nType=Directory\nName=" + desktop_escape_string(name) + "\n";
}

std::string desktop_application_entry(std::string_view name, std::string_view exec,
                                      const std::optional<std::string>& icon) {
    std::string out = "[Desktop Entry]\nType=Application\nName=" + desktop_escape_string(name) + "\nExec=";
    // exec is written as given, without escaping.
    out += exec;
    out += '\n';
    // The Icon line appears only when an icon is given.
    if (icon) out += "Icon=" + desktop_escape_string(*icon) + "\n";
    return out;
}

}  // namespace plat
