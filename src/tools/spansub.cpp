// spansub: replaces the lines between the first line that contains a start
// text and the next line after it that contains an end text by a replacement
// line or by the lines of a text file (-i @file); with -r the start and end
// lines go too.
#include "argfile.h"
#include "lineedit.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/toollib.h"

namespace {

int spansub(int argc, char** argv) {
    int flags = 0, errors = 0;
    const char* start = nullptr;
    const char* end = nullptr;
    const char* replacement = nullptr;
    const char* output = nullptr;
    int c;
    while ((c = toolopt::getopt(argc, argv, "e:i:rs:o:")) != -1) {
        switch (c) {
        case 'e': end = toolopt::optarg; break;
        case 'i': replacement = toolopt::optarg; break;
        case 'r': flags |= TOOL_SKIP_MATCH; break;
        case 's': start = toolopt::optarg; break;
        case 'o': output = toolopt::optarg; break;
        default: ++errors; break;
        }
    }
    if (!start || !end || !replacement) ++errors;
    if (errors)
        return tool_usage({"usage: spansub [-r] -s <start-search-string> ",
                           "-e <end-search-string>\n [-o <output-file>] ",
                           "-i <replacement-string>|@filename filename"});

    LineEditStreams io("spansub");
    const char* text_file = is_file_argument(replacement) ? replacement : nullptr;
    if (!io.open(tool_operand(argc, argv), text_file, output)) return 1;
    if (tool_filter_lines(io.in(), io.out(), start, nullptr, TOOL_COPY_BEFORE | flags)) {
        if (io.text()) {
            io.end_open_line();
            tool_copy_rest(io.text(), io.out());
            // The end line must not be glued to a last line without a line end.
            io.end_open_line();
        } else {
            io.write_line(replacement);
        }
        // Up to the end line everything is dropped; without one, all the rest.
        tool_filter_lines(io.in(), io.out(), end, nullptr, flags);
        tool_copy_rest(io.in(), io.out());
    }
    return io.finish();
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, spansub); }
