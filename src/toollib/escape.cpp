/*
 * Makes control bytes visible: LF, CR and tab become \n, \r and \t, and other bytes below 0x20,
 * and 0x7F, become \x and two lower-case hex digits.
 */
#include <algorithm>

#include "toollib/toollib.h"

namespace {

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

std::string tool_escape_controls(std::string_view text) {
    // Text without control bytes is returned as a plain copy.
    if (std::none_of(text.begin(), text.end(), is_control)) return std::string(text);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (!is_control(c)) {
            out.push_back(c);
            continue;
        }
        out.push_back('\\');
        switch (c) {
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default: {
            const auto b = static_cast<unsigned char>(c);
            out.push_back('x');
            // 0x7F gives "\x7f": high nibble 7, then low nibble f.
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
        }
    }
    return out;
}
