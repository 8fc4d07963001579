// rowsub: replaces every line (or, with -f, the first line) that contains a
// search text by a replacement line; with -i the replacement is appended
// when no line matched.
#include "lineedit.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/toollib.h"

namespace {

int rowsub(int argc, char** argv) {
    int flags = 0, errors = 0;
    const char* search = nullptr;
    const char* replacement = nullptr;
    const char* output = nullptr;
    int c;
    while ((c = toolopt::getopt(argc, argv, "fir:s:o:")) != -1) {
        switch (c) {
        case 'f': flags |= TOOL_FIRST_ONLY; break;
        case 'i': flags |= TOOL_APPEND_IF_ABSENT; break;
        case 'r': replacement = toolopt::optarg; break;
        case 's': search = toolopt::optarg; break;
        case 'o': output = toolopt::optarg; break;
        default: ++errors; break;
        }
    }
    if (!search || !replacement) ++errors;
    if (errors)
        return tool_usage({"usage: rowsub -f -s <search-string> ", "[-o <output-file>] ",
                           "-r <replacement-string> filename"});

    LineEditStreams io("rowsub");
    if (!io.open(tool_operand(argc, argv), nullptr, output)) return 1;
    bool matched = false;
    while (tool_filter_lines(io.in(), io.out(), search, nullptr, TOOL_COPY_BEFORE | TOOL_SKIP_MATCH)) {
        matched = true;
        io.write_line(replacement);
        if (flags & TOOL_FIRST_ONLY) break;
    }
    tool_copy_rest(io.in(), io.out());
    if ((flags & TOOL_APPEND_IF_ABSENT) && !matched) io.write_line(replacement);
    return io.finish();
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, rowsub); }
