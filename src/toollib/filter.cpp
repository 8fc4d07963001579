#include <array>
#include <string>

#include "toollib/toollib.h"

namespace {

// ASCII letters folded to lower case; every other byte stands for itself.
constexpr std::array<unsigned char, 256> make_fold_table() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : (unsigned char)c;
    return t;
}
constexpr auto kFold = make_fold_table();

unsigned char fold(char c) { return kFold[static_cast<unsigned char>(c)]; }

// Whether the folded pattern occurs in text. Allocates nothing: the text is
// folded byte by byte as it is compared.
bool contains_folded(const char* text, std::size_t n, std::string_view folded) {
    const std::size_t m = folded.size();
    if (m == 0) return true;
    if (m > n) return false;
    const auto first = static_cast<unsigned char>(folded[0]);
    const std::size_t last_start = n - m;
    for (std::size_t i = 0; i <= last_start; ++i) {
        if (fold(text[i]) != first) continue;
        std::size_t j = 1;
        while (j < m && fold(text[i + j]) == static_cast<unsigned char>(folded[j])) ++j;
        if (j == m) return true;
    }
    return false;
}

// The one line buffer of the thread, grown to the longest line seen and
// reused for every line after it.
thread_local std::string t_line;
thread_local std::string t_pattern;

// Reads the next whole line into the thread's buffer, its line end included:
// LF, CR LF or a lone CR, as the INI files' readers end a line (a file saved
// by an editor that ends its lines in CR is lines, not one line). false at
// the end of input or on a read error (the stream's error flag tells which)
// when nothing was read. Running out of memory throws std::bad_alloc.
bool read_line(std::FILE* in) {
    struct StreamLock {
        std::FILE* f;
        explicit StreamLock(std::FILE* stream) : f(stream) { flockfile(f); }
        ~StreamLock() { funlockfile(f); }
    } lock(in);
    t_line.clear();
    int c;
    while ((c = getc_unlocked(in)) != EOF) {
        t_line.push_back(char(c));
        if (c == '\n') break;
        if (c == '\r') {
            // Only a look at the next byte tells CR LF from a lone CR.
            c = getc_unlocked(in);
            if (c == '\n') t_line.push_back('\n');
            else if (c != EOF) ungetc(c, in);
            break;
        }
    }
    return !t_line.empty();
}

}  // namespace

int tool_contains_nocase(std::string_view text, std::string_view pattern) {
    const std::size_t m = pattern.size();
    if (m == 0) return 1;
    if (m > text.size()) return 0;
    for (std::size_t i = 0; i + m <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < m && fold(text[i + j]) == fold(pattern[j])) ++j;
        if (j == m) return 1;
    }
    return 0;
}

void tool_filter_reset() {
    std::string().swap(t_line);
    std::string().swap(t_pattern);
}

int tool_filter_lines(std::FILE* in, std::FILE* out, std::string_view pattern, std::string* copy, int flags) {
    if (copy) copy->clear();
    const bool keep = (flags & TOOL_KEEP_MATCH) && copy;
    t_pattern.assign(pattern);
    for (char& c : t_pattern) c = char(fold(c));
    while (read_line(in)) {
        const std::string_view line = t_line;
        if (contains_folded(line.data(), line.size(), t_pattern)) {
            if (!(flags & (TOOL_SKIP_MATCH | TOOL_KEEP_MATCH))) std::fwrite(line.data(), 1, line.size(), out);
            if (keep) copy->assign(line);
            return 1;
        }
        if (flags & TOOL_COPY_BEFORE) std::fwrite(line.data(), 1, line.size(), out);
        // At the end of input the copy is the last line read.
        if (keep) copy->assign(line);
    }
    return 0;
}

int tool_copy_rest(std::FILE* in, std::FILE* out) {
    // Lines go out unchanged, so the rest is copied in blocks.
    char block[65536];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) std::fwrite(block, 1, n, out);
    return 0;
}
