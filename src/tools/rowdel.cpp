// rowdel: deletes every line (or, with -f, the first line) that contains a
// search text.
#include "lineedit.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/toollib.h"

namespace {

int rowdel(int argc, char** argv) {
    int flags = 0, errors = 0;
    const char* search = nullptr;
    const char* output = nullptr;
    int c;
    while ((c = toolopt::getopt(argc, argv, "fr:s:o:")) != -1) {
        switch (c) {
        case 'f': flags |= TOOL_FIRST_ONLY; break;
        case 'r': break;  // takes an argument that has no use
        case 's': search = toolopt::optarg; break;
        case 'o': output = toolopt::optarg; break;
        default: ++errors; break;
        }
    }
    if (!search) ++errors;
    if (errors) return tool_usage({"usage: rowdel [-f] -s <search-string> ", "[-o <output-file>] ", "filename"});

    LineEditStreams io("rowdel");
    if (!io.open(tool_operand(argc, argv), nullptr, output)) return 1;
    while (tool_filter_lines(io.in(), io.out(), search, nullptr, TOOL_COPY_BEFORE | TOOL_SKIP_MATCH))
        if (flags & TOOL_FIRST_ONLY) break;
    tool_copy_rest(io.in(), io.out());
    return io.finish();
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, rowdel); }
