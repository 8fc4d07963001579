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

// Work relative to a folder already resolved (held open beneath its root),
// for callers that make many entries in a few folders (archive extraction):
// each name is looked up as the last component of a walk is, without walking
// from the root again. Names hold no separator; nothing here follows a
// symbolic link.

// One name in the folder dirfd: the exact name, else another spelling as NT
// would find it (with RESOLVE_CREATING, the folder's kept names answer for a
// new name without reading the folder). A link is the entry itself.
struct FolderEntry {
    std::string name;     // as found, or as given when missing
    bool exists = false;  // st holds its status (lstat)
    struct stat st {};
    bool names_checked = false;  // as in ResolvedPath
    struct stat folder_st {};
};
// nullopt with the last error set when the folder cannot be looked into.
// trusted (with RESOLVE_CREATING): the folder's status when its kept names
// were last found current, in a batch of entries (folder_batch.h); while
// they are still kept as of it, they answer without a status query.
std::optional<FolderEntry> lookup_in_folder(int dirfd, std::string_view name, unsigned flags = RESOLVE_CREATING,
                                            const struct stat* trusted = nullptr);

// The folder that components name below the folder dirfd, as an O_PATH
// descriptor. Every component is looked up as above and must be a folder
// itself, never a symbolic link (to a folder or not): the walk stays below
// dirfd whatever the tree holds. With make, missing folders are made with the
// case given.
enum class FolderWalk {
    found,    // fd holds the folder
    missing,  // a component does not exist (without make)
    link,     // a component is a symbolic link
    failed,   // a component is not a folder, or the file system refused (last error set)
};
struct FolderBelow {
    UniqueFd fd;
    FolderWalk how = FolderWalk::failed;
};
FolderBelow open_folder_below(int dirfd, const std::vector<std::string>& components, bool make);

}  // namespace plat
