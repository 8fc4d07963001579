// The prune patterns' matcher.
#include <bitset>
#include <cstring>
#include <vector>

#include "package/format/glob_match.h"

namespace {

enum class kind { literal, any, star, set };

struct token {
    kind k = kind::literal;
    unsigned char c = 0;
    bool negate = false;
    std::bitset<256> members;

    bool matches(unsigned char t) const {
        switch (k) {
        case kind::literal: return t == c;
        case kind::any: return true;
        case kind::set: return members[t] != negate;
        case kind::star: return false;
        }
        return false;
    }
};

// The pattern as tokens; false for a malformed bracket expression.
bool compile(const char* p, std::vector<token>* out) {
    const std::size_t n = std::strlen(p);
    for (std::size_t i = 0; i < n;) {
        token t;
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '*') {
            t.k = kind::star;
            ++i;
        } else if (c == '?') {
            t.k = kind::any;
            ++i;
        } else if (c == '\\') {
            // A backslash at the end stands for itself.
            t.c = i + 1 < n ? static_cast<unsigned char>(p[i + 1]) : c;
            i += i + 1 < n ? 2 : 1;
        } else if (c == '[') {
            t.k = kind::set;
            ++i;
            if (i < n && p[i] == '^') {
                t.negate = true;
                ++i;
            }
            for (;;) {
                if (i >= n) return false;  // no closing ']'
                const unsigned char m = static_cast<unsigned char>(p[i]);
                if (m == ']') {
                    ++i;
                    break;
                }
                if (m == '\\' && i + 1 < n && p[i + 1] == ']') {
                    t.members.set(']');
                    i += 2;
                } else if (i + 1 < n && p[i + 1] == '-') {
                    if (i + 2 >= n || p[i + 2] == ']') return false;  // a range without its upper end
                    const unsigned char hi = static_cast<unsigned char>(p[i + 2]);
                    for (unsigned v = m; v <= hi; ++v) t.members.set(v);
                    i += 3;
                } else {
                    t.members.set(m);
                    ++i;
                }
            }
        } else {
            t.c = c;
            ++i;
        }
        out->push_back(t);
    }
    return true;
}

// Whole-text match with one resumption point per star: no star is ever
// tried twice from the same place, so the cost stays polynomial.
bool match(const std::vector<token>& pat, const char* text) {
    const std::size_t n = std::strlen(text), m = pat.size();
    std::size_t p = 0, t = 0, star = m, mark = 0;
    while (t < n) {
        const unsigned char c = static_cast<unsigned char>(text[t]);
        if (p < m && pat[p].k != kind::star && pat[p].matches(c)) {
            ++p;
            ++t;
        } else if (p < m && pat[p].k == kind::star) {
            star = p++;
            mark = t;
        } else if (star != m) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < m && pat[p].k == kind::star) ++p;
    return p == m;
}

}  // namespace

int glob_match(const char* pattern, const char* text) {
    if (!pattern || !text) return -1;
    std::vector<token> pat;
    if (!compile(pattern, &pat)) return -2;
    // A '*' that is not the last character only matches where the rest of
    // the pattern matches a non-empty suffix: a run of two or more stars at
    // the end therefore needs at least one character left.
    std::size_t stars = 0;
    while (stars < pat.size() && pat[pat.size() - 1 - stars].k == kind::star) ++stars;
    if (stars >= 2) {
        pat.resize(pat.size() - stars);
        token any;
        any.k = kind::any;
        token star;
        star.k = kind::star;
        pat.push_back(any);
        pat.push_back(star);
    }
    return match(pat, text) ? 0 : 1;
}
