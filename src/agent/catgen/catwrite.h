// Writes message catalogues in the "*nazgul*" format from a readable source.
//
// Source format, one message per line:
//     <number> <text>
// where <number> is the whole message number (set x 256 + message) and the
// text runs to the end of the line; "\n", "\r", "\t" and "\\" stand for a
// line feed, a carriage return, a tab and a backslash, and "\ " a blank
// (for blanks at either end of a text). Blank lines and lines
// beginning with '#' are comments. The set of a message is its number / 256.
// Lines end at LF, CR LF or a lone CR, and a fault names its line by the
// number an editor shows.
#pragma once

#include <cstdint>
#include <span>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/text_lines.h"
#include "platform/wire.h"

namespace catwrite {

using Messages = std::map<int32_t, std::string>;

inline std::string unescape(std::string_view text, int line) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size()) throw std::runtime_error("line " + std::to_string(line) + ": '\\' at end");
        switch (text[i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        case ' ': out.push_back(' '); break;
        default: throw std::runtime_error("line " + std::to_string(line) + ": unknown escape");
        }
    }
    return out;
}

// Parses a source text; throws std::runtime_error naming the line on a fault.
inline Messages parse(std::string_view src) {
    Messages msgs;
    int line = 0;
    while (!src.empty()) {
        std::string_view l = plat::take_line(src);
        ++line;
        std::size_t b = l.find_first_not_of(" \t");
        if (b == std::string_view::npos || l[b] == '#') continue;
        l.remove_prefix(b);
        std::size_t d = 0;
        int64_t number = 0;
        while (d < l.size() && l[d] >= '0' && l[d] <= '9' && number < 0x7fffffff) number = number * 10 + (l[d++] - '0');
        if (d == 0 || number < 256 || number > 0x7fffffff || (d < l.size() && l[d] != ' ' && l[d] != '\t'))
            throw std::runtime_error("line " + std::to_string(line) + ": bad message number");
        std::string_view text = d < l.size() ? l.substr(d + 1) : std::string_view();
        if (text.find('\0') != std::string_view::npos)
            throw std::runtime_error("line " + std::to_string(line) + ": NUL in text");
        if (!msgs.emplace(int32_t(number), unescape(text, line)).second)
            throw std::runtime_error("line " + std::to_string(line) + ": duplicate message " + std::to_string(number));
    }
    if (msgs.empty()) throw std::runtime_error("no messages");
    return msgs;
}

// Header, then the set records one after the other, then per set its message
// records followed by its text data.
inline std::string write(const Messages& msgs) {
    std::map<int32_t, Messages> sets;
    for (const auto& [n, t] : msgs) sets[n / 256].emplace(n, t);

    constexpr int64_t header = 28, setrec = 28, msgrec = 12;
    int64_t size = header + setrec * int64_t(sets.size());
    for (const auto& [set, m] : sets)
        for (const auto& [n, t] : m) size += msgrec + int64_t(t.size()) + 1;
    if (size > 0x7fffffff) throw std::runtime_error("catalogue too large");

    std::string out(std::size_t(size), '\0');
    const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(out.data()), out.size());
    const std::size_t head_size = std::size_t(header + setrec * int64_t(sets.size()));
    plat::wire::Writer head(bytes.first(head_size));
    plat::wire::Writer body(bytes.subspan(head_size));
    head.bytes(std::string_view("*nazgul*"));
    head.i32(1);
    head.i32(0);
    head.i32(0);
    head.i32(int32_t(sets.size()));
    head.i32(int32_t(header));

    std::size_t i = 0;
    for (const auto& [set, m] : sets) {
        int32_t text_size = 0;
        for (const auto& [n, t] : m) text_size += int32_t(t.size()) + 1;
        const int32_t recs_at = int32_t(head_size + body.pos());
        const int32_t text_at = recs_at + int32_t(msgrec * int64_t(m.size()));
        int32_t text_pos = 0;
        for (const auto& [n, t] : m) {
            body.i32(n);
            body.i32(text_pos);
            body.i32(0);
            text_pos += int32_t(t.size()) + 1;
        }
        for (const auto& [n, t] : m) {
            body.bytes(std::string_view(t));
            body.u8(0);
        }
        ++i;
        head.i32(set);
        head.i32(i < sets.size() ? int32_t(header + setrec * int64_t(i)) : 0);
        head.i32(recs_at);
        head.i32(text_at);
        head.i32(text_size);
        head.i32(int32_t(m.size()));
        head.i32(0);
    }
    return out;
}

}  // namespace catwrite
