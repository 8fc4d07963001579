// The agent's log: numbered messages whose texts come from the message
// catalogues, written as time-stamped lines to the log file or standard
// output, and (service build) reported to the event log.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/base/log_format.h"
#include "agent/base/log_levels.h"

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

// A free-form note (LOG_NOTE, MSG_TEXT).
void log_note(std::string_view text);
// A note that warns (LOG_NOTE | LOG_WARNING).
void log_warning(std::string_view text);
// A note that tells of a failure (LOG_NOTE | LOG_FAILED).
void log_failure(std::string_view text);
// A note at the journal's notice priority (LOG_NOTE | LOG_NOTICE).
void log_notice(std::string_view text);

// Logs message msgno with the error number and sets the last error to it.
// The text that follows is that of the number (errno's own when errno is
// that error). Error 0 names no failure: nothing is written. level is the
// journal's priority, the caller's to choose by what failed (failure_level.h):
// LOG_ERROR, LOG_FAILED, or LOG_WARNING for what another did; the line goes
// to the event log at once whatever it is.
void log_error(int error, int msgno, int level = LOG_ERROR);
// The error just seen (errno) in the C run-time numbering, or fallback when
// the call set none; errno then holds it, so that log_error shows its text.
int errno_or(int fallback);

int log_open(const char* path);
void log_close();
// Stores a copy of text in this thread's literal slot number & 0xff and
// returns number, so it can be written inline as a message argument.
int log_literal(std::string_view text, int number = 256);
// Empties this thread's literal slots, as a new thread finds them.
void log_literals_reset();
// The text of a message number ("~~BAD MESSAGE~~" when it has none).
std::string log_message_text(int msgno);
int log_find_catalogs();
int log_close_catalogs();

// level as for log_error.
void log_op_failed(int msg_a, long n, int msg_b, int level = LOG_ERROR);
void log_op_done(int msg_a, int msg_b);
void log_file_op(int op, int msg_x, int msg_y);
