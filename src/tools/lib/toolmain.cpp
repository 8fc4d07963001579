/*
 * Wraps each tool's body so that its code always passes through tool_write_error_code, and
 * supplies usage printing and operand lookup.
 */
#include "toolmain.h"

#include <csignal>
#include <cstdio>
#include <new>

#include "toollib/getopt.h"
#include "toollib/toollib.h"

int tool_main(int argc, char** argv, int (*body)(int, char**)) {
    std::signal(SIGPIPE, SIG_IGN);
    int code;
    try {
        code = body(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("out of memory", stderr);
        code = 1;
    }
    return tool_write_error_code(code);
}

int tool_usage(std::initializer_list<std::string_view> pieces) {
    for (auto p : pieces) std::fwrite(p.data(), 1, p.size(), stderr);
    std::fflush(stderr);
    return 2;
}

// This reads the option scanner's optind, so it is meaningful only after getopt has returned -1.
const char* tool_operand(int argc, char** argv) { return toolopt::optind < argc ? argv[toolopt::optind] : nullptr; }
