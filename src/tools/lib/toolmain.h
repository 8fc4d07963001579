// The frame of a configuration tool's main: the tool's body returns its code
// (0 success, 1 failure, 2 usage error), and the frame reports it through the
// error-code file, so the exit status and the file always agree.
#pragma once

#include <initializer_list>
#include <string_view>

// Runs body(argc, argv) and returns tool_write_error_code() of its code.
// SIGPIPE is ignored first, so a closed pipe on the output is a write error
// the body sees rather than a death without an error-code file. Running out
// of memory prints "out of memory" and reports 1.
int tool_main(int argc, char** argv, int (*body)(int argc, char** argv));

// The first operand after the options (argv[optind] of the option
// scanner), or nullptr when there is none.
const char* tool_operand(int argc, char** argv);

// Writes the pieces of a usage text to standard error, exactly as given,
// and returns 2, the usage-error code.
int tool_usage(std::initializer_list<std::string_view> pieces);
