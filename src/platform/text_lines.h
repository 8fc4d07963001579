// Lines of the text files that the system reads and edits in place, as
// editors on every system save them: a line ends at LF, at CR LF, or at a CR
// that no LF follows. A file that begins with a UTF-16 byte-order mark holds
// no lines of this kind: read as bytes, its lines would match nothing, and
// written to, it would become a mix of two encodings.
#pragma once

#include <cstddef>
#include <string_view>

namespace plat {

// The UTF-8 byte-order mark, which belongs to no line.
inline constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";

// True when text begins with a UTF-16 byte-order mark (FF FE or FE FF).
inline bool utf16_text(std::string_view text) { return text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"); }

// Takes the next line off the front of text and returns it without its line
// end (text is left empty after the last line).
inline std::string_view take_line(std::string_view& text) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) text = {};
    else text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
    return line;
}

// The line end of text's first line ("\r\n", "\n" or "\r"), or none when its
// text has no line end: the one that lines added to the file take.
inline std::string_view first_line_end(std::string_view text, std::string_view none = "\n") {
    const std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) return none;
    return text.substr(end, 2) == "\r\n" ? text.substr(end, 2) : text.substr(end, 1);
}

}  // namespace plat
