// Writes message catalogues in the "*nazgul*" format from a readable source.
//
// Source format, one message per line:
//     <number> <text>
// where <number> is the whole message number (set x 256 + message) and the
// text runs to the end of the line; "\n", "\r", "\t" and "\\" stand for a
// line feed, a carriage return, a tab and a backslash, and "\ " a blank
// (for blanks at either end of a text). Blank lines and lines
// beginning with '#' are comments. The set of a message is its number / 256.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace catwrite {

using Messages = std::map<int32_t, std::string>;

inline void put_be32(std::string& out, int32_t v) {
    uint32_t u = uint32_t(v);
    out.push_back(char(u >> 24));
    out.push_back(char(u >> 16));
    out.push_back(char(u >> 8));
    out.push_back(char(u));
}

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
        std::size_t eol = src.find('\n');
        std::string_view l = src.substr(0, eol);
        src = eol == std::string_view::npos ? std::string_view() : src.substr(eol + 1);
        ++line;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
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

    const int32_t header = 28, setrec = 28;
    std::string out = "*nazgul*";
    put_be32(out, 1);
    put_be32(out, 0);
    put_be32(out, 0);
    put_be32(out, int32_t(sets.size()));
    put_be32(out, header);

    int64_t pos = header + int64_t(setrec) * int64_t(sets.size());
    std::string body;
    std::size_t i = 0;
    for (const auto& [set, m] : sets) {
        std::string text;
        std::string recs;
        for (const auto& [n, t] : m) {
            put_be32(recs, n);
            put_be32(recs, int32_t(text.size()));
            put_be32(recs, 0);
            text += t;
            text.push_back('\0');
        }
        int64_t msg_off = pos, text_off = pos + int64_t(recs.size());
        pos = text_off + int64_t(text.size());
        if (pos > 0x7fffffff) throw std::runtime_error("catalogue too large");
        ++i;
        put_be32(out, set);
        put_be32(out, i < sets.size() ? header + setrec * int32_t(i) : 0);
        put_be32(out, int32_t(msg_off));
        put_be32(out, int32_t(text_off));
        put_be32(out, int32_t(text.size()));
        put_be32(out, int32_t(m.size()));
        put_be32(out, 0);
        body += recs;
        body += text;
    }
    return out + body;
}

}  // namespace catwrite
