// The agent's log: numbered messages whose texts come from the message
// catalogues, written as time-stamped lines to the log file or standard
// output, and (service build) reported to the event log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/transfer_counters.h"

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

void agent_log_args(int level, int msgno, std::span<const LogArg> args);
template <class... A>
void agent_log(int level, int msgno, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        agent_log_args(level, msgno, {});
    } else {
        const LogArg list[] = {LogArg(args)...};
        agent_log_args(level, msgno, list);
    }
}

// Logs message msgno with the error number and sets the last error to it.
void log_error(int error, int msgno);

int log_open(const char* path);
void log_close();
// The date and time ("%c") followed by " : ", the head of every log line.
std::string log_time_prefix();
// Stores a copy of text in this thread's literal slot number & 0xff and
// returns number, so it can be written inline as a message argument.
int log_literal(std::string_view text, int number = 256);
// The text of a message number ("~~BAD MESSAGE~~" when it has none).
std::string log_message_text(int msgno);
int log_find_catalogs();
int log_close_catalogs();

void log_op_failed(int msg_a, long n, int msg_b);
void log_op_done(int msg_a, int msg_b);
void log_file_op(int op, int msg_x, int msg_y);
void log_send_start(int msg_x, int msg_y, int flags);
void log_recv_start(int msg_x, int msg_y, int flags);
// Transfer statistics of a send / receive: the counters, the two names, the
// elapsed seconds and the transfer's flags.
void log_send_stats(const transfer_counters& tc, int msg_x, int msg_y, double seconds, int flags);
void log_recv_stats(const transfer_counters& tc, int msg_x, int msg_y, double seconds, int flags);
