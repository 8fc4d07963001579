#include <cctype>
#include <cstdlib>
#include <string>

#include "toollib/toollib.h"

namespace {

// Reads one whole line, its line end included; false at the end of input.
bool read_line(std::FILE* in, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(in)) != EOF) {
        line.push_back(char(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

void write_line(std::FILE* out, const std::string& line) { std::fwrite(line.data(), 1, line.size(), out); }

char lower(char c) { return char(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

int tool_contains_nocase(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) return 1;
    if (pattern.size() > text.size()) return 0;
    for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < pattern.size() && lower(text[i + j]) == lower(pattern[j])) ++j;
        if (j == pattern.size()) return 1;
    }
    return 0;
}

int tool_filter_lines(std::FILE* in, std::FILE* out, std::string_view pattern, std::string* copy, int flags) {
    if (copy) copy->clear();
    std::string line, last;
    int result = 0;
    while (read_line(in, line)) {
        last = line;
        if (tool_contains_nocase(line, pattern)) {
            result = 1;
            if (!(flags & (TOOL_SKIP_MATCH | TOOL_KEEP_MATCH))) write_line(out, line);
            break;
        }
        if (flags & TOOL_COPY_BEFORE) write_line(out, line);
    }
    // At the end of input the copy is the last line read, or empty when
    // nothing was read.
    if ((flags & TOOL_KEEP_MATCH) && copy) *copy = last;
    return result;
}

int tool_copy_rest(std::FILE* in, std::FILE* out) {
    std::string line;
    while (read_line(in, line)) write_line(out, line);
    return 0;
}
