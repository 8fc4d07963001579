// The trace file: every line is one entry of the library's string table
// formatted with one argument. The exports ZKNTrace and its kin (netlayer.h)
// write the lines; the operations test the mask (Tracing) before they call
// them, so that a call that is not traced formats nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netlayer {

inline constexpr char kTraceFile[] = "C:\\NETLAYER.TXT";

// The longest line without its CR LF: the small line buffer, and the large
// one chosen when dumps are on at the first line.
inline constexpr size_t kTraceLine = 158;
inline constexpr size_t kTraceDumpLine = 1024;
// Either bit enables the line of a module of the wrong version.
inline constexpr int kTraceVersionBits = 0x21;
// ZKNTraceStringHex dumps at most this many bytes.
inline constexpr int kTraceDumpBytes = 1024;

// One line's text: the format's one conversion (%d, %u, %ld, %s and their
// kin) takes text when it is given, else value, printed as the conversion
// asks (%s of a value prints the number).
std::string FormatTraceLine(std::string_view format, int32_t value, const char* text);

}  // namespace netlayer
