// Windows-style path texts ("C:\TEMP", "\etc\kveagent.cfg", "C:\TEMP/error.qva")
// mapped onto the native file system at the system-call boundary.
//
// A drive letter maps to the folder in KVE_DRIVE_<LETTER> (C: defaults to "/",
// other drives are unmapped unless set); a rooted path without a drive is on
// KVE_CURRENT_DRIVE (default C); '\' and '/' both separate; doubled separators
// fold; "." drops; ".." stops at the drive's root; existing components are
// matched without regard to ASCII case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct ParsedPath {
    char drive = 0;                       // upper-case letter, 0 for a relative path
    std::vector<std::string> components;  // folded, "." and ".." resolved
};

// Pure lexical split of a Windows path text (no file system access).
ParsedPath parse_path(std::string_view text);

// The native root folder of a drive letter, or nullopt when it is unmapped.
std::optional<std::string> drive_root(char drive);

// Maps a path text to a native path. nullopt (last error 3) when its drive is
// unmapped or the text is empty.
std::optional<std::string> native_path(std::string_view text);

}  // namespace plat
