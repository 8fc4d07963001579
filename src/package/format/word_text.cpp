/*
 * Parses and prints version texts, and quotes a word for the word reader; the three functions
 * share no state.
 */
#include "package/format/word_text.h"

#include <cstdio>

bool ver_parse(std::string_view text, int* major, int* minor) {
    // Any text starting with '2' is taken as 2.0 before the 'v' form is tried, so "2x" also reads
    // as 2.0.
    if (!text.empty() && text[0] == '2') {
        *major = 2;
        *minor = 0;
        return true;
    }
    std::size_t i = 0;
    auto number = [&](int* out) {
        std::size_t start = i;
        long v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Digits are still consumed once the value reaches a million, but they are no longer
            // added, so the result stays within int.
            if (v < 1000000) v = v * 10 + (text[i] - '0');
            ++i;
        }
        *out = int(v);
        return i > start;
    };
    if (i >= text.size() || text[i++] != 'v') return false;
    int a = 0, b = 0;
    if (!number(&a) || i >= text.size() || text[i++] != '.' || !number(&b)) return false;
    *major = a;
    *minor = b;
    return true;
}

std::string ver_format(int major, int minor) {
    char buf[40];
    // The minor number is printed at least two digits wide with leading zeros: (1, 5) gives
    // "v1.05" and (1, 123) gives "v1.123".
    std::snprintf(buf, sizeof buf, "v%d.%2.2d", major, minor);
    return buf;
}

std::string fopt_quote(const char* word) {
    if (!word) return {};
    std::string_view w(word);
    bool quoted = w.find_first_of(" \t\n\r#'\"\\=*?[") != std::string_view::npos;
    std::string out;
    out.reserve(w.size() + 8);
    // Long results are cut into lines joined by a backslash, never between an
    // escaping backslash and the character it escapes.
    bool owed = false;
    // A break is due once the text is longer than 200 characters and its length is a multiple of
    // 200 or one past it, such as 400 or 401.
    auto due = [&] { return out.size() > 200 && (out.size() % 200 == 0 || out.size() % 200 == 1); };
    auto put = [&](char ch, bool escape) {
        out.push_back(ch);
        if (escape) {
            owed = owed || due();
            return;
        }
        if (owed || due()) {
            out.append("\\\n");
            owed = false;
        }
    };
    if (quoted) put('"', false);
    for (std::size_t i = 0; i < w.size(); ++i) {
        char ch = w[i];
        if ((i == 0 && ch == '`') || (quoted && (ch == '"' || ch == '\\'))) put('\\', true);
        put(ch, false);
    }
    if (quoted) put('"', false);
    return out;
}
