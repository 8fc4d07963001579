// The typed formatter of the agent's log: message texts come from catalogue
// files, so they are never handed to printf as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// One argument of a log message, with its actual type, so that a format text
// read from a catalogue can never read the wrong type or a missing argument.
class LogArg {
public:
    enum Kind { Int, Uint, Double, Text };
    template <class T>
        requires std::is_integral_v<T> && std::is_signed_v<T>
    LogArg(T v) : kind_(Int), i_(v) {}
    template <class T>
        requires std::is_integral_v<T> && std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
    LogArg(T v) : kind_(Uint), u_(v) {}
    LogArg(double v) : kind_(Double), d_(v) {}
    LogArg(const char* s) : kind_(Text), s_(s ? s : "(null)") {}
    LogArg(const std::string& s) : kind_(Text), s_(s) {}
    LogArg(std::string_view s) : kind_(Text), s_(s) {}

    Kind kind() const { return kind_; }
    int64_t i() const { return i_; }
    uint64_t u() const { return u_; }
    double d() const { return d_; }
    std::string_view s() const { return s_; }

private:
    Kind kind_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
    std::string_view s_;
};

// Formats a printf-style text with typed arguments: %d %i %u %x %X %o %c %s
// %f %e %g %ld %lu %% with flags, width and precision; never %n; a directive
// without a matching argument becomes a visible placeholder.
std::string log_format(std::string_view format, std::span<const LogArg> args);
