// spanadd: inserts a text, or the lines of a text file (@file), after (-a) or
// before (-b) the first line that contains a start text; with -r the
// insertion takes the start line's place. A text gets no line end of its own;
// the lines of a file all end in one.
#include <string>
#include <string_view>

#include "argfile.h"
#include "lineedit.h"
#include "toolmain.h"
#include "toollib/getopt.h"
#include "toollib/toollib.h"

namespace {

// The insertion text is never used as a format: "%s" is dropped, "%%"
// becomes '%', and any other '%' stays as it is.
std::string insertion_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == '%')) {
            if (text[i + 1] == '%') out += '%';
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

int spanadd(int argc, char** argv) {
    int flags = 0, errors = 0;
    const char* start = nullptr;
    const char* text = nullptr;
    const char* output = nullptr;
    int c;
    while ((c = toolopt::getopt(argc, argv, "ra:b:s:o:")) != -1) {
        switch (c) {
        case 'r': flags |= TOOL_SKIP_MATCH; break;
        case 'a':
        case 'b':
            if (!take_insertion_option(c, toolopt::optarg, flags, text)) ++errors;
            break;
        case 's': start = toolopt::optarg; break;
        case 'o': output = toolopt::optarg; break;
        default: ++errors; break;
        }
    }
    if (!start || !text) ++errors;
    if (errors)
        return tool_usage({"usage: spanadd ", "[-r] -s <start-search-string> ", "{-a <insertion-string>|@filename | ",
                           "-b <insertion-string>|@filename} ", "[-o <output-file>] filename"});

    LineEditStreams io("spanadd");
    const char* text_file = is_file_argument(text) ? text : nullptr;
    if (!io.open(tool_operand(argc, argv), text_file, output)) return 1;
    std::string line;
    // Only the first start line is acted on.
    if (tool_filter_lines(io.in(), io.out(), start, &line,
                          TOOL_COPY_BEFORE | (flags & (TOOL_KEEP_MATCH | TOOL_SKIP_MATCH)))) {
        io.end_open_line();
        if (io.text()) {
            tool_copy_rest(io.text(), io.out());
            // The line after the file's last one must not be glued to it.
            io.end_open_line();
        } else {
            io.write(insertion_text(text));
        }
        // Before: the start line follows the insertion, unless -r dropped it.
        if ((flags & TOOL_KEEP_MATCH) && !(flags & TOOL_SKIP_MATCH)) io.write(line);
    }
    tool_copy_rest(io.in(), io.out());
    return io.finish();
}

}  // namespace

int main(int argc, char** argv) { return tool_main(argc, argv, spanadd); }
