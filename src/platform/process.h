// Starting other programs (CreateProcess and its waits). A command line is one
// text, split into words as the Windows C run-time splits it; the program runs
// without a shell, in a session of its own, with standard input from /dev/null
// and no descriptor but 0 to 2, under the descriptor limit the process
// started with.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace plat {

// The words of a command line by the Windows C run-time rules: the first word
// ends at the first blank unless it is quoted, and takes backslashes
// literally; later words are separated by blanks and tabs, double quotes
// group, "" inside quotes is a literal quote, 2n backslashes before a quote
// give n backslashes (the quote groups), 2n+1 give n and a literal quote, and
// backslashes anywhere else are literal.
std::vector<std::string> split_command_line(std::string_view command_line);

// The argument vector that runs a command line: the program word mapped to a
// native path (a bare name is left to the PATH search), and a file ending in
// .cmd, .bat or .sh put behind the script shell (KVE_SCRIPT_SHELL, default
// /bin/sh). An unquoted program path with blanks is resolved as NT does:
// successively longer prefixes up to each blank until one names a file.
// Empty (last error 2) when the line holds no program.
std::vector<std::string> command_argv(std::string_view command_line);

// Starts the command line. Returns the process id, or -1 with the last error
// set (2 when the program is missing, 5 when it may not be run).
pid_t spawn_process(std::string_view command_line);

// Starts a native argument vector as every program is started (word 0 a
// native path, or a name looked for on PATH): its own session, standard input
// from /dev/null, no descriptor but 0 to 2, signal mask and dispositions as a
// fresh program has them, a snapshot of the environment. The process id, or
// -1 with the last error set.
pid_t spawn_argv(const std::vector<std::string>& args);

// Starts a native argument vector as spawn_argv does, but in this process's
// session and with its standard output on a pipe. The process id, and the
// pipe's reading end (close-on-exec) in read_fd; -1 with the last error set.
pid_t spawn_argv_reading(const std::vector<std::string>& args, int& read_fd);

// Waits without a time limit. Returns the exit status, 128 + N for death by
// signal N, or -1 with the last error set.
int wait_process(pid_t pid);

// Waits at most timeout_ms. The result as wait_process gives it, or
// WAIT_PROCESS_TIMEOUT (last error 258) when the process still runs: it is
// then neither collected nor touched, and the caller decides its fate.
inline constexpr int WAIT_PROCESS_TIMEOUT = -2;
int wait_process_timed(pid_t pid, int timeout_ms);

// Hands a started process to a reaper that collects it when it ends, so that
// no zombie remains of a process nobody waits for.
void detach_process(pid_t pid);

// Waits until every detached process has been collected or timeout_ms has
// passed; true when none is left. For orderly exit and for tests.
bool wait_detached(int timeout_ms);

}  // namespace plat
