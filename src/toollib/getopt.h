// The option scanner of the agent and the configuration tools: single-letter
// options scanned in order, never permuted. Kept in a namespace of its own so
// it never meets the C library's getopt and its globals.
#pragma once

namespace toolopt {

extern char* optarg;  // argument of the option just returned, or nullptr
extern int optind;    // index of the next argument; after the scan, the first operand
extern int opterr;    // non-zero: report errors on standard error
extern int optopt;    // the option character just examined

// Next option character; '?' for an unknown option or a missing argument;
// -1 when the options are over. Only the argument "--" itself ends the
// options (and is consumed); any other "--word" is the unknown option '-',
// reported once for the whole argument.
int getopt(int argc, char* const argv[], const char* optstring);

// Starts a new scan (tests and programs that scan twice).
void reset();

}  // namespace toolopt
