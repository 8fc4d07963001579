// A private-profile file written by someone else (the socket layer's
// zkn.ini), and up to four sets of one key each, as write_private_profile_string
// takes them from its callers: nothing is drawn out beforehand, so every
// section, key and value a caller could give is tried.
//
// Input: the number of sets (first byte, modulo 5), each set as three texts
// (section, key, value), then the file: everything that is left. A text is a
// run of pieces up to a 0xFF byte (or the end of the input): a byte below
// 0xE0 is the length of raw bytes that follow, a byte from 0xE0 a piece of
// kPieces (blanks, line ends, marks, brackets, quotes).
//
// Checked after each set:
// - it is refused exactly when a name is empty once trimmed, a text holds a
//   line end, the section holds ']', the key holds '=' or begins with '[',
//   ';' or a UTF-8 mark, or the file is UTF-16 text; refused, the file stays
//   byte for byte;
// - taken, the key reads the value as the calls read every value (blanks
//   trimmed, one pair of enclosing quotes dropped), every line of the file
//   but those that set the key (its name read and compared as the calls do:
//   blanks and leading UTF-8 marks set aside, ASCII letters without regard
//   to case) stays byte for byte and in its order, and the same set again
//   leaves the file byte for byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "platform/text_lines.h"
#include "piece_input.h"

namespace {

constexpr const char* kFile = "C:\\fuzz.ini";

// Pieces 0xE0 to 0xFE.
constexpr std::string_view kPieces[] = {
    "",     " ",    "\t",   "\r",      "\n",      "\r\n",    "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF", "[",
    "]",    "=",    ";",    "\"",      "'",       "Net",     "version",      "Trace",    "[Net]",    "version=1",
    "\v",   "\f",   "x",    " [Net] ", "\"a b\"", "'q'",     "\r\r\n",       "=\r",      "[a]]",     "NET",
    "\xEF",
};


bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool line_end_in(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// What the calls refuse, judged here from the rule, not the code.
bool refused(std::string_view section, std::string_view key, std::string_view value, std::string_view file) {
    section = trim(section);
    key = trim(key);
    return section.empty() || key.empty() || line_end_in(section) || line_end_in(key) || line_end_in(value) ||
           section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
           key.starts_with('[') || key.starts_with(';') || key.starts_with(plat::UTF8_MARK) ||
           plat::utf16_text(file);
}

// How the calls read a value back.
std::string read_as(std::string_view value) {
    std::string_view v = trim(value);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

std::string native_path() {
    auto r = plat::resolve_path(kFile);
    expect(r.has_value());
    return r->native;
}

std::string read_native(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The name of the key a line sets, as the calls read it: the text before its
// first '=', without the blanks around it and the UTF-8 marks among the
// leading ones (which belong to no line); nullopt for a line without '='.
// A line whose name begins with '[' or ';' is a header or a comment, but a
// key that begins so is refused, so it never names one of those.
std::optional<std::string_view> key_name(std::string_view line) {
    while (!line.empty() && (is_blank(line.front()) || line.starts_with(plat::UTF8_MARK)))
        line.remove_prefix(is_blank(line.front()) ? 1 : plat::UTF8_MARK.size());
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim(line.substr(0, eq));
}

// The lines of text, line ends included, but those that set the key (its
// name compared as the calls compare names: ASCII letters without regard to
// case), one of which a set may change.
std::vector<std::string_view> other_lines(std::string_view text, std::string_view key) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::string_view rest = text;
        const std::string_view body = plat::take_line(rest);
        const std::string_view line = text.substr(0, text.size() - rest.size());
        text = rest;
        const auto name = key_name(body);
        if (name && plat::ascii_iequal(*name, trim(key))) continue;
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::piece_input in{std::string_view(reinterpret_cast<const char*>(data), size), kPieces};
    struct Set {
        std::string section, key, value;
    };
    std::vector<Set> sets(in.byte().value_or(0) % 5);
    for (Set& s : sets) {
        s.section = in.text();
        s.key = in.text();
        s.value = in.text();
    }
    const std::string path = native_path();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << in.rest;
    }
    for (const Set& s : sets) {
        const std::string before = read_native(path);
        const bool taken = plat::write_private_profile_string(s.section, s.key, s.value, kFile);
        expect(taken == !refused(s.section, s.key, s.value, before));
        const std::string after = read_native(path);
        if (!taken) {
            expect(after == before);
            continue;
        }
        expect(plat::get_private_profile_string(s.section, s.key, "\x01<none>", 1 << 20, kFile) == read_as(s.value));
        // Every other line stays byte for byte, in its order.
        const auto old_lines = other_lines(before, s.key);
        const auto new_lines = other_lines(after, s.key);
        std::size_t at = 0;
        for (std::string_view line : new_lines) {
            if (at < old_lines.size() && line == old_lines[at]) ++at;
            // The old last line without a line end gets one.
            else if (at + 1 == old_lines.size() && line.starts_with(old_lines[at])) ++at;
        }
        expect(at == old_lines.size());
        expect(plat::write_private_profile_string(s.section, s.key, s.value, kFile));
        expect(read_native(path) == after);
        (void)plat::get_private_profile_keys(s.section, kFile);
    }
    ::unlink(path.c_str());
    return 0;
}
