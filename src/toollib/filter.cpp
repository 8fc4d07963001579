#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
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
struct LineBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
};
thread_local LineBuffer t_line;
thread_local std::string t_pattern;

// Reads the next whole line (line end included) into the thread's buffer.
// Its length, or -1 at the end of input or on a read error (the stream's
// error flag tells which). Running out of memory throws std::bad_alloc.
long read_line(std::FILE* in) {
    errno = 0;
    ssize_t n = getline(&t_line.data, &t_line.capacity, in);
    if (n < 0 && errno == ENOMEM && !std::ferror(in) && !std::feof(in)) throw std::bad_alloc();
    return long(n);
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
    std::free(t_line.data);
    t_line.data = nullptr;
    t_line.capacity = 0;
    std::string().swap(t_pattern);
}

int tool_filter_lines(std::FILE* in, std::FILE* out, std::string_view pattern, std::string* copy, int flags) {
    if (copy) copy->clear();
    const bool keep = (flags & TOOL_KEEP_MATCH) && copy;
    t_pattern.assign(pattern);
    for (char& c : t_pattern) c = char(fold(c));
    long n;
    while ((n = read_line(in)) >= 0) {
        const std::size_t len = std::size_t(n);
        if (contains_folded(t_line.data, len, t_pattern)) {
            if (!(flags & (TOOL_SKIP_MATCH | TOOL_KEEP_MATCH))) std::fwrite(t_line.data, 1, len, out);
            if (keep) copy->assign(t_line.data, len);
            return 1;
        }
        if (flags & TOOL_COPY_BEFORE) std::fwrite(t_line.data, 1, len, out);
        // At the end of input the copy is the last line read.
        if (keep) copy->assign(t_line.data, len);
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
