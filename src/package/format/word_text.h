// The plain text rules that the keyword table, the block header and the
// definition text share, below all of them: version texts, and a word quoted
// so that the word reader reads it back unchanged.
#pragma once

#include <string>
#include <string_view>

// "v<major>.<minor>", or the legacy form: any text beginning with '2' is 2.0.
// False when the text does not read.
bool ver_parse(std::string_view text, int* major, int* minor);
// "v%d.%2.2d".
std::string ver_format(int major, int minor);

// The word as the word reader reads it back: double-quoted with '"' and '\'
// escaped when it holds a blank, tab, line end, '#', a quote, '\', '=', '*',
// '?' or '['; a leading '`' escaped; long results cut into joined lines.
std::string fopt_quote(const char* word);
