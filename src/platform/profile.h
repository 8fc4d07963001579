// Private-profile calls (GetPrivateProfileString and its kin): one key of one
// section of an INI file, read or written in place.
//
// Section and key names are compared without regard to case; blanks around
// names and values are trimmed and one pair of enclosing quotes (' or ") is
// dropped from a value. Lines end at LF, CR LF or a lone CR (text_lines.h).
// A UTF-8 byte-order mark among a line's leading blanks belongs to no line,
// at the start of the file and at the start of any later line (marked files
// joined into one): the section or key after it is read, and a write finds
// it there; the mark's bytes stay in the file.
// A file name without a folder lies in the Windows directory. A write
// changes only its own line and keeps every other byte of the file; a line
// it adds ends as the file's first line does. The file is replaced whole
// (file_replace), so a failed write leaves the old file. A UTF-16 file (one
// that begins with its byte-order mark) holds nothing these calls read, and
// is never written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The Windows directory as a path text: KVE_WINDOWS_DIR, default "C:\WINNT".
std::string windows_directory();

// The path text of a profile file: a bare file name is put in the Windows
// directory; a name with a folder or a drive is used as it stands.
std::string profile_file_path(std::string_view file);

// The key's value, or def when the file, the section or the key is missing;
// cut to size - 1 characters (size 0 gives "").
std::string get_private_profile_string(std::string_view section, std::string_view key,
                                       std::string_view def, size_t size, std::string_view file);

// The key's value read as a number: its leading decimal digits, 0 when it
// does not begin with one; def when the key is missing or empty.
int get_private_profile_int(std::string_view section, std::string_view key, int def,
                            std::string_view file);

// The names of every key of the section, in file order (the first of
// duplicates only); empty when the file or the section is missing.
std::vector<std::string> get_private_profile_keys(std::string_view section, std::string_view file);

// Sets the key's value: rewrites the key's line, else adds a line at the end
// of the section, else adds the section at the end of the file (creating the
// file). A name or value that holds a line end, a section name with ']', a
// key with '=', and a key that begins with '[', ';' or a UTF-8 mark (each
// of which the next read would take for something else) is refused
// (ERR_INVALID_PARAMETER), and so is a UTF-16 file
// (ERR_INVALID_DATA). The file's lock (file_lock.h) is held from the read
// to the replacement, waited for at most AGENT_LOCK_WAIT: when another
// program holds it longer, nothing is written (ERR_LOCK_VIOLATION). false
// with the last error set on failure.
bool write_private_profile_string(std::string_view section, std::string_view key,
                                  std::string_view value, std::string_view file);

}  // namespace plat
