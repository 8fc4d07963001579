// An INI file written by someone else, and a set of one key drawn from the
// input. The input's first line is the set, "section|key|value" (the value
// is the rest of the line); the rest is the file: sections, items, comments,
// line ends of any style, byte-order marks, and "{section:item}" references
// expanded on every read, including references that refer to themselves or
// to each other.
//
// Checked: a rewrite keeps every line that speaks of peers as it stood; after
// the set, written and loaded again, the key reads the value set, the same
// set again leaves the text as it is (so no run of sets makes a file grow),
// and a file that had a line speaking of peers still has one. An entry that
// is read speaks of peers itself, so a file without such a line is the only
// one the agent reads as admitting every host: no set turns a file that
// admits nobody into one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"
#include "toollib/ini.h"
#include "toollib/peer_lines.h"

namespace {

void write_native(const std::string& path, std::string_view data) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

struct Set {
    std::string section, key, value;
};

// The set the first line asks for, when it is one a tool would write and
// the next load would read back as such: no line end anywhere, no ']' in the
// section, a key without '=' that begins with neither ';' nor '[' nor a
// blank and is no comment's name, a value that ends in no blank.
bool set_of(std::string_view line, Set& set) {
    if (line.find('\r') != std::string_view::npos) return false;
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) return false;
    const auto bar2 = line.find('|', bar + 1);
    if (bar2 == std::string_view::npos) return false;
    set = {std::string(line.substr(0, bar)), std::string(line.substr(bar + 1, bar2 - bar - 1)),
           std::string(line.substr(bar2 + 1))};
    if (set.section.find(']') != std::string::npos) return false;
    if (set.key.find('=') != std::string::npos || lower(set.key) == INI_COMMENT_NAME) return false;
    if (!set.key.empty() && (set.key[0] == ';' || set.key[0] == '[' || is_space(set.key[0]))) return false;
    return set.value.empty() || !is_space(set.value.back());
}

// Reads every section and item, expanding every value.
void read_all(IniFile* f, std::string_view text) {
    std::vector<std::string> sections;
    std::string name;
    for (int more = ini_first_section(f, name); more && sections.size() < 64; more = ini_next_section(f, name))
        sections.push_back(name);
    for (const std::string& s : sections) {
        std::vector<std::string> items;
        for (int more = ini_first_item(f, s, name); more && items.size() < 64; more = ini_next_item(f, s, name))
            items.push_back(name);
        for (const std::string& i : items) {
            std::string value;
            int32_t number;
            (void)ini_get_string(f, s, i, value);
            (void)ini_get_int(f, s, i, number);
        }
    }
    (void)ini_expand(f, sections.empty() ? "" : sections[0], text.substr(0, 512));
}

void release(IniFile* f) {
    f->flags &= ~INI_DIRTY;  // nothing is written back
    ini_free(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto end = input.find('\n');
    const std::string_view first = input.substr(0, end);
    const std::string_view text = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    Set set;
    const bool has_set = set_of(first, set);

    auto native = plat::native_path("C:\\fuzz.ini");
    if (!native) return 0;
    write_native(*native, text);
    IniFile* f = ini_load("C:\\fuzz.ini", 0, ini_line_speaks_of_peers);
    if (!f) return 0;
    read_all(f, text);

    // A rewrite keeps every line that speaks of peers.
    const std::string rewritten = ini_text(f);
    std::string_view rest = text;
    if (rest.starts_with(INI_UTF8_MARK)) rest.remove_prefix(INI_UTF8_MARK.size());
    while (!rest.empty()) {
        std::string_view line = ini_take_line(rest);
        const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f'; };
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && blank(line.back())) line.remove_suffix(1);
        if (ini_line_speaks_of_peers(line) && rewritten.find(line) == std::string::npos) std::abort();
    }
    if (!has_set) {
        release(f);
        return 0;
    }

    const bool closed = ini_any_kept_line(f);
    ini_set(f, set.section, set.key, set.value);
    const std::string written = ini_text(f);
    release(f);
    IniFile* again = ini_parse("C:\\fuzz.ini", written, ini_line_speaks_of_peers);
    if (!again) std::abort();
    const IniItem* read = ini_read_item(again, set.section, set.key);
    if (!read || read->value != set.value) std::abort();
    if (closed && !ini_any_kept_line(again)) std::abort();
    ini_set(again, set.section, set.key, set.value);
    if ((again->flags & INI_DIRTY) || ini_text(again) != written) std::abort();
    release(again);
    return 0;
}
