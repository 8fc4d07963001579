// rowadd: inserts a line before (-b) or after (-a) every line (or, with -f,
// the first line) that contains a search text; with -i the line is appended
// when no line matched. The text is written as given.
#include "lineedit.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/toollib.h"

namespace {

int rowadd(int argc, char** argv) {
    int flags = 0, errors = 0;
    const char* search = nullptr;
    const char* text = nullptr;
    const char* output = nullptr;
    int c;
    while ((c = toolopt::getopt(argc, argv, "fia:b:s:o:")) != -1) {
        switch (c) {
        case 'f': flags |= TOOL_FIRST_ONLY; break;
        case 'i': flags |= TOOL_APPEND_IF_ABSENT; break;
        case 'a':
        case 'b':
            if (!take_insertion_option(c, toolopt::optarg, flags, text)) ++errors;
            break;
        case 's': search = toolopt::optarg; break;
        case 'o': output = toolopt::optarg; break;
        default: ++errors; break;
        }
    }
    if (!search || !text) ++errors;
    if (errors)
        return tool_usage({"usage: rowadd ", "[-fi] -s <start-search-string> ", "{-a <insertion-string>|@filename | ",
                           "-b <insertion-string>|@filename} ", "[-o <output-file>] filename"});

    LineEditStreams io("rowadd");
    if (!io.open(tool_operand(argc, argv), nullptr, output)) return 1;
    const int filter = TOOL_COPY_BEFORE | (flags & TOOL_KEEP_MATCH);
    bool matched = false;
    std::string line;
    while (tool_filter_lines(io.in(), io.out(), search, &line, filter)) {
        matched = true;
        // After: the filter has written the matching line. Before: it handed
        // the line back, to follow the text.
        io.write_line(text);
        if (!(flags & TOOL_INSERT_AFTER)) io.write(line);
        if (flags & TOOL_FIRST_ONLY) break;
    }
    tool_copy_rest(io.in(), io.out());
    if ((flags & TOOL_APPEND_IF_ABSENT) && !matched) io.write_line(text);
    return io.finish();
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, rowadd); }
