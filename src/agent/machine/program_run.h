// Running a program and collecting its result (package scripts and remote
// execution).
#pragma once

#include <cstdint>
#include <optional>
#include <string>


// Longest command line a program may be started with.
inline constexpr std::size_t MP_MAX_COMMAND_LINE = 255;

// The command line mp_run_program starts: the program with '/' turned into
// '\'; the vector's entries 1 to 99 (up to the first null) unless the extra
// text begins with '@'; then the extra text without its '@', when not empty.
// nullopt when it would exceed MP_MAX_COMMAND_LINE characters.
std::optional<std::string> mp_command_line(const char* program, const char* extra, const char* const* argv);

// Runs a program as a hidden process. async > 0: starts it and returns 0.
// Otherwise waits: a non-zero exit status is the result; after 0 the code in
// the TEMP directory's error-code file is (0 when there is none), and the file
// is deleted; the code 0xFE00 becomes 0 and asks for a restart (AS_SHUTDOWN,
// AS_REBOOT, AS_STOP). -1, logged as message 563, when nothing was started.
// Runs that wait are serialised process-wide, since the error-code file has
// one name for the whole machine.
int mp_run_program(const char* program, const char* extra, const char* const* argv, int async);

// As mp_run_program waiting, but for at most `seconds` (queueing behind
// another waiting run included). At the bound the program is left running
// (collected later, never killed) and the result is -1 with last error 258;
// it keeps the error-code file until it has ended, so later runs that wait
// queue behind it and it can never answer for one of them.
int mp_run_program_timed(const char* program, const char* extra, const char* const* argv, int seconds);

// Turns every '/' into '\' in place and returns the text.
char* mp_native_path(char* text);
std::string& mp_native_path(std::string& text);
