#include "toollib/peer_lines.h"

#include <string>

#include "toollib/ini.h"
#include "platform/text_lines.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The line as the reader takes it: UTF-8 byte-order marks among the white
// space in front belong to no line.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (is_space(s.front()) || s.starts_with(plat::UTF8_MARK)))
        s.remove_prefix(is_space(s.front()) ? 1 : plat::UTF8_MARK.size());
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool letters_hold_peer(std::string_view name) {
    std::string letters;
    for (char ch : name) {
        if (ch >= 'A' && ch <= 'Z') letters += char(ch - 'A' + 'a');
        else if (ch >= 'a' && ch <= 'z') letters += ch;
    }
    return letters.find("peer") != std::string::npos;
}

}  // namespace

bool ini_line_speaks_of_peers(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() == ';') return false;
    if (line.front() == '[') {
        if (const auto close = line.find(']'); close != std::string_view::npos)
            return letters_hold_peer(line.substr(1, close - 1)) || ini_line_speaks_of_peers(line.substr(close + 1));
    }
    if (line.find('=') == std::string_view::npos) return letters_hold_peer(line.substr(0, line.find_first_of(" \t:")));
    // Each piece before a '=' is a name: the line's own, or that of an entry
    // glued into its value.
    for (auto eq = line.find('='); eq != std::string_view::npos; eq = line.find('=')) {
        if (letters_hold_peer(line.substr(0, eq))) return true;
        line.remove_prefix(eq + 1);
    }
    return false;
}
