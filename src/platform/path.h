// Windows-style path texts ("C:\TEMP", "\etc\kveagent.cfg", "C:\TEMP/error.qva",
// "x.txt") mapped onto the native file system at the system-call boundary,
// and never outside the root folder of their drive.
//
// A drive letter maps to the folder in KVE_DRIVE_<LETTER> (C: defaults to "/",
// other drives are unmapped unless set); a path without a drive, rooted or
// not, is on KVE_CURRENT_DRIVE (default C) and taken from that drive's root,
// never from the process's working directory. '\' and '/' both separate;
// doubled separators fold; "." drops; ".." stops at the drive's root.
//
// Resolution walks the components from a descriptor of the drive's root:
// - each component is tried under its exact name first; only when that does
//   not exist are the folder's names compared without regard to ASCII case
//   (read at most once per look-up, and kept while the folder is unchanged,
//   so creating many files in one folder stays linear);
// - a symbolic link is followed only while it stays inside the root: a
//   relative target is taken from the link's folder, an absolute one must
//   lie inside the root's native folder; a target that climbs above the root
//   (unless the root is "/", where ".." stays at "/") or lies outside it is
//   refused with error 5, as is a chain of more than 40 links.
// Every file call of the layer (file.h, file_replace.h, dirsearch.h) resolves
// this way, then works on the descriptor of the entry's folder, so nothing a
// text or a link says can reach outside the drive.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace plat {

struct ParsedPath {
    char drive = 0;                       // upper-case letter; 0 only for an empty text
    std::vector<std::string> components;  // folded, "." and ".." resolved
};

// Pure lexical split of a Windows path text (no file system access). A text
// without a drive gets the current drive.
ParsedPath parse_path(std::string_view text);

// The native root folder of a drive letter, or nullopt when it is unmapped.
std::optional<std::string> drive_root(char drive);

// Where a path text leads beneath its drive's root.
struct ResolvedPath {
    UniqueFd dir;          // O_PATH descriptor of the folder that holds the entry
    std::string name;      // the entry's name in that folder: as found, or as given when missing;
                           // "." when the text names the drive's root
    std::string native;    // native text: the root, the components as found (a link inside the root may
                           // stay in the text: it leads where the walk went), any missing ones as given
    bool parent_found = false;  // every component before the last exists and is a folder
    bool exists = false;        // the entry exists (st holds its status)
    struct stat st {};
    // Set when the folder's names were compared without case in this look-up
    // (folder_st is then the folder's status at that moment).
    bool names_checked = false;
    struct stat folder_st {};
};

enum ResolveFlags : unsigned {
    RESOLVE_NOFOLLOW = 0x1,  // a symbolic link at the last component is the entry; it is not followed
    // The last component is most likely new (a file or folder about to be
    // made): when the folder's names are kept and current, they answer
    // without trying the name first.
    RESOLVE_CREATING = 0x2,
};

// nullopt with the last error set: 3 for an empty text or an unmapped drive,
// 5 for a link that leads out of the root (or loops), another code when the
// file system refuses the walk. A missing component is no error: see
// parent_found and exists.
std::optional<ResolvedPath> resolve_path(std::string_view text, unsigned flags = 0);

// The native path a text names (ResolvedPath::native with RESOLVE_NOFOLLOW):
// every folder on the way resolved beneath the root, the last component as it
// is, so that the caller may look at a link there itself (lstat). A caller
// that hands the path to a call that follows a last link (open, exec, dlopen)
// wants native_target instead. nullopt with the last error as resolve_path
// sets it.
std::optional<std::string> native_path(std::string_view text);
// The same with a link at the last component followed inside the root.
std::optional<std::string> native_target(std::string_view text);

}  // namespace plat
