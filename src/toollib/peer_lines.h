// Lines of an INI file that speak of allowed peers. The agent admits no peer
// when such a line is not read as an entry (the administrator meant to name
// some), so every program that writes an INI file back keeps these lines as
// they stood, even where the format would drop them: a rewrite must never
// turn a file that admits nobody into one that admits everybody.
#pragma once

#include <string_view>

// True when a name on the line, its letters case folded and everything else
// set aside, holds "peer". The names are what a reader would take for one:
// in a line that has a '=', every piece of its text that stands before a
// '=', the line's own name and each entry glued into its value by a lost
// line end or a slip ("ClientName=xAllowedPeer00=10.0.0.1",
// "Foo=AllowedPeer00=10.0.0.1"); the first word (up to a blank or ':') of a
// line that has none; for a section header, the section's name, and the text
// after its ']' judged as a line of its own. A ';' comment speaks of nothing.
// A value that stands after the last '=' never counts:
// "DefaultServer=peerhost" and "Command=a=b" do not.
bool ini_line_speaks_of_peers(std::string_view line);
