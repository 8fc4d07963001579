// spandel: deletes the lines between the first line that contains a start
// text and the next line after it that contains an end text; with -r the
// start and end lines go too.
#include "lineedit.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/toollib.h"

namespace {

int spandel(int argc, char** argv) {
    int flags = 0, errors = 0;
    const char* start = nullptr;
    const char* end = nullptr;
    const char* output = nullptr;
    int c;
    while ((c = toolopt::getopt(argc, argv, "e:rs:o:")) != -1) {
        switch (c) {
        case 'e': end = toolopt::optarg; break;
        case 'r': flags |= TOOL_SKIP_MATCH; break;
        case 's': start = toolopt::optarg; break;
        case 'o': output = toolopt::optarg; break;
        default: ++errors; break;
        }
    }
    if (!start || !end) ++errors;
    if (errors)
        return tool_usage({"usage: spandel [-r] -s <start-search-string> ",
                           "-e <end-search-string>\n [-o <output-file>] filename"});

    LineEditStreams io("spandel");
    if (!io.open(tool_operand(argc, argv), nullptr, output)) return 1;
    if (tool_filter_lines(io.in(), io.out(), start, nullptr, TOOL_COPY_BEFORE | flags)) {
        // Up to the end line everything is dropped; without one, all the rest.
        tool_filter_lines(io.in(), io.out(), end, nullptr, flags);
        tool_copy_rest(io.in(), io.out());
    }
    return io.finish();
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, spandel); }
