// Lines of an INI file that speak of allowed peers. The agent admits no peer
// when such a line is not read as an entry (the administrator meant to name
// some), so every program that writes an INI file back keeps these lines as
// they stood, even where the format would drop them: a rewrite must never
// turn a file that admits nobody into one that admits everybody.
#pragma once

#include <string_view>

// True when the line's name, its letters case folded and everything else set
// aside, holds "peer". The name is what a reader would take for one: the text
// before the first '=' of a line that has one; the first word (up to a blank
// or ':') of a line that has none; for a section header, the section's name,
// and the text after its ']' judged as a line of its own. A ';' comment
// speaks of nothing. Values never count: "DefaultServer=peerhost" does not.
bool ini_line_speaks_of_peers(std::string_view line);
