/*
 * Parses a printf-style text by hand and copies literal runs as they are. Each directive is
 * collected into a Spec, and its argument is then formatted according to the argument's own kind
 * rather than the directive's type. Numbers go back to snprintf through a rebuilt directive with
 * either no length or "ll", so snprintf always reads the type it is handed. Unknown conversions,
 * %n and directives with no argument left come out as "<directive>" instead.
 */
#include "agent/base/log_format.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// number() clamps at every digit, so "%99999d" gets width 1024; widths and precisions taken from
// arguments are clamped the same way.
constexpr int kMaxField = 1024;  // bound on widths and precisions read from a text

// One parsed directive; width and prec stay -1 when the text gives none.
struct Spec {
    std::string flags;
    int width = -1;
    int prec = -1;
    int length = 0;  // 0 int, 1 short, 2 char, 3 long (32 bits, as the catalogue texts mean it), 4 64-bit
};

bool has_flag(const Spec& s, char f) { return s.flags.find(f) != std::string::npos; }

// Builds e.g. flags "-", width 5, "ll", 'd' into "%-5lld". It measures with a null buffer first,
// then writes into a buffer one byte longer for the terminator and trims it; a result of n <= 0
// yields an empty string.
std::string c_format(const Spec& s, const char* length, char conv, auto value) {
    std::string f = "%" + s.flags;
    if (s.width >= 0) f += std::to_string(s.width);
    if (s.prec >= 0) f += "." + std::to_string(s.prec);
    f += length;
    f.push_back(conv);
    int n = std::snprintf(nullptr, 0, f.c_str(), value);
    if (n <= 0) return {};
    std::string out(std::size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), f.c_str(), value);
    out.resize(std::size_t(n));
    return out;
}

// Width for output built without snprintf; "ab" at width 5 becomes "   ab", or "ab   " with '-'.
std::string pad(const Spec& s, std::string text) {
    if (s.width > 0 && text.size() < std::size_t(s.width)) {
        std::string fill(std::size_t(s.width) - text.size(), ' ');
        text = has_flag(s, '-') ? text + fill : fill + text;
    }
    return text;
}

// Precision cuts text before padding, as %s does: "%.2s" of "abcd" gives "ab".
std::string format_text(const Spec& s, std::string_view v) {
    if (s.prec >= 0 && v.size() > std::size_t(s.prec)) v = v.substr(0, std::size_t(s.prec));
    return pad(s, std::string(v));
}

// Lets %s show a number; a Double is shown as %g.
std::string arg_as_text(const LogArg& a) {
    switch (a.kind()) {
    case LogArg::Int: return std::to_string(a.i());
    case LogArg::Uint: return std::to_string(a.u());
    case LogArg::Double: return c_format(Spec{}, "", 'g', a.d());
    case LogArg::Text: break;
    }
    return std::string(a.s());
}

// Keeps the double-to-integer cast in range: 9.2e18 lies just below INT64_MAX, and NaN or infinity
// becomes 0.
int64_t clamp_to_int64(double d) {
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return int64_t(d);
}

// An h or hh length narrows the value itself, so %hd of 70000 gives 4464. The result always
// reaches snprintf as long long.
std::string format_signed(const Spec& s, char conv, const LogArg& a) {
    int64_t v = 0;
    switch (a.kind()) {
    case LogArg::Int: v = a.i(); break;
    case LogArg::Uint:  // the actual value, never a sign flipped by the directive
        return c_format(s, "ll", 'u', static_cast<unsigned long long>(a.u()));
    case LogArg::Double: v = clamp_to_int64(a.d()); break;
    case LogArg::Text: return format_text(s, a.s());
    }
    if (s.length == 1) v = int16_t(v);
    if (s.length == 2) v = int8_t(v);
    return c_format(s, "ll", conv, static_cast<long long>(v));
}

// A negative Int at or above INT32_MIN prints its 32-bit pattern unless the length is 64-bit: -1
// with %x gives ffffffff, but with %llx gives ffffffffffffffff.
std::string format_unsigned(const Spec& s, char conv, const LogArg& a) {
    uint64_t v = 0;
    switch (a.kind()) {
    case LogArg::Int:
        // A negative int shows as its 32-bit pattern, as it would have.
        v = (s.length < 4 && a.i() >= INT32_MIN && a.i() < 0) ? uint32_t(int32_t(a.i())) : uint64_t(a.i());
        break;
    case LogArg::Uint: v = a.u(); break;
    case LogArg::Double: v = uint64_t(clamp_to_int64(a.d())); break;
    case LogArg::Text: return format_text(s, a.s());
    }
    if (s.length == 1) v = uint16_t(v);
    if (s.length == 2) v = uint8_t(v);
    return c_format(s, "ll", conv, static_cast<unsigned long long>(v));
}

std::string format_double(const Spec& s, char conv, const LogArg& a) {
    double v = 0;
    switch (a.kind()) {
    case LogArg::Int: v = double(a.i()); break;
    case LogArg::Uint: v = double(a.u()); break;
    case LogArg::Double: v = a.d(); break;
    case LogArg::Text: return format_text(s, a.s());
    }
    return c_format(s, "", conv, v);
}

// Text gives its first character; empty text gives only padding.
std::string format_char(const Spec& s, const LogArg& a) {
    std::string c;
    switch (a.kind()) {
    case LogArg::Int: c.push_back(char(a.i())); break;
    case LogArg::Uint: c.push_back(char(a.u())); break;
    case LogArg::Double: c.push_back(char(clamp_to_int64(a.d()))); break;
    case LogArg::Text: c = std::string(a.s().substr(0, 1)); break;
    }
    return pad(s, c);
}

// A '*' width or precision accepts integers only, clamped to ±INT_MAX; Double or Text yields
// nullopt, and the directive becomes a placeholder.
std::optional<int64_t> int_arg(const LogArg& a) {
    if (a.kind() == LogArg::Int) return std::clamp<int64_t>(a.i(), -INT_MAX, INT_MAX);
    if (a.kind() == LogArg::Uint) return int64_t(std::min<uint64_t>(a.u(), INT_MAX));
    return std::nullopt;
}

}  // namespace

std::string log_format(std::string_view fmt, std::span<const LogArg> args) {
    std::string out;
    std::size_t next = 0;
    const std::size_t n = fmt.size();
    // Hands out arguments in order, and null once they run out.
    auto take = [&]() -> const LogArg* { return next < args.size() ? &args[next++] : nullptr; };
    // The NUL test is needed because strchr would match the set's own terminator.
    auto is = [&](std::size_t i, const char* set) { return i < n && fmt[i] != '\0' && std::strchr(set, fmt[i]); };
    auto number = [&](std::size_t& i) {
        int v = 0;
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
            v = std::min(kMaxField, v * 10 + (fmt[i] - '0'));
            ++i;
        }
        return v;
    };

    std::size_t i = 0;
    while (i < n) {
        if (fmt[i] != '%') {
            std::size_t pct = fmt.find('%', i);
            if (pct == std::string_view::npos) pct = n;
            out.append(fmt.substr(i, pct - i));
            i = pct;
            continue;
        }
        const std::size_t start = i++;
        // "%%" gives '%' and consumes no argument.
        if (i < n && fmt[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Spec s;
        bool missing = false;
        while (is(i, "-+ #0")) s.flags.push_back(fmt[i++]);
        if (i < n && fmt[i] == '*') {
            ++i;
            const LogArg* a = take();
            auto w = a ? int_arg(*a) : std::nullopt;
            if (!w) missing = true;
            else {
                // A negative '*' width means left-justify, as in printf: -5 becomes flag '-' and
                // width 5.
                if (*w < 0) s.flags.push_back('-');
                s.width = int(std::min<int64_t>(kMaxField, *w < 0 ? -*w : *w));
            }
        } else if (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
            s.width = number(i);
        }
        if (i < n && fmt[i] == '.') {
            ++i;
            if (i < n && fmt[i] == '*') {
                ++i;
                const LogArg* a = take();
                auto p = a ? int_arg(*a) : std::nullopt;
                if (!p) missing = true;
                else s.prec = *p < 0 ? -1 : int(std::min<int64_t>(kMaxField, *p));
            } else {
                s.prec = number(i);
            }
        }
        // Two- and three-character lengths are tried first, so that "ll" is not read as "l"
        // followed by conversion 'l'.
        if (i + 1 < n && fmt[i] == 'h' && fmt[i + 1] == 'h') s.length = 2, i += 2;
        else if (i + 1 < n && fmt[i] == 'l' && fmt[i + 1] == 'l') s.length = 4, i += 2;
        else if (i + 2 < n && fmt.substr(i, 3) == "I64") s.length = 4, i += 3;
        else if (i + 2 < n && fmt.substr(i, 3) == "I32") s.length = 3, i += 3;
        else if (is(i, "h")) s.length = 1, ++i;
        else if (is(i, "l")) s.length = 3, ++i;
        else if (is(i, "jzt")) s.length = 4, ++i;
        else if (is(i, "Lq")) s.length = 4, ++i;
        if (i >= n) {  // a directive cut off by the end of the text stays as it is
            out.append(fmt.substr(start));
            break;
        }
        const char conv = fmt[i++];
        const std::string_view directive = fmt.substr(start, i - start);
        // conv == '\0' is checked because strchr would find the terminator of the set.
        if (!std::strchr("diuxXocsfFeEgGaA", conv) || conv == '\0') {
            // Unknown conversions and %n are shown, never carried out.
            out.push_back('<');
            out.append(directive);
            out.push_back('>');
            continue;
        }
        // When a '*' argument was unusable, no further argument is taken: "%*d" with args {"x"}
        // gives "<%*d>".
        const LogArg* a = missing ? nullptr : take();
        if (!a) {
            out.push_back('<');
            out.append(directive);
            out.push_back('>');
            continue;
        }
        // f F e E g G a A fall to format_double.
        switch (conv) {
        case 'd':
        case 'i': out += format_signed(s, conv, *a); break;
        case 'u':
        case 'x':
        case 'X':
        case 'o': out += format_unsigned(s, conv, *a); break;
        case 'c': out += format_char(s, *a); break;
        case 's': out += format_text(s, arg_as_text(*a)); break;
        default: out += format_double(s, conv, *a); break;
        }
    }
    return out;
}
