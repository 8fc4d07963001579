// Command-line pieces the registry tools share: hive names, '@' arguments
// that name a file holding the text, and the key-opening failure message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

// The hive of a name ("HKEY_LOCAL_MACHINE" and its three kin, ASCII case
// ignored); nullopt for any other name.
std::optional<plat::reg_key> reg_hive_by_name(std::string_view name);

// Whether a key path names no key below the hive: empty, or separators only
// (empty components drop out, so such a path is the hive's root itself).
inline bool reg_names_no_key(std::string_view path) { return path.find_first_not_of('\\') == std::string_view::npos; }

// How an '@' file is read: as it stands (binary values), or in text mode
// (a leading UTF-8 byte-order mark dropped, CR LF read as LF); a key also
// loses one trailing line end (LF, CR LF or a lone CR), so that a key file
// written by an editor names the key and not a key ending in a line end.
enum class AtFileMode { binary, text, key };

inline constexpr std::size_t kAtFileLimit = 1048576;

// The text an argument stands for: the argument itself, or for "@name" the
// content of file name (at most kAtFileLimit bytes). nullopt after printing
// "*** ERROR: Unable to open <name>" or "*** ERROR: <name> is larger than
// 1048576 bytes" on standard output.
std::optional<std::string> reg_argument_text(std::string_view arg, AtFileMode mode);

// The text of an '@' file's bytes in mode (binary: as they stand).
std::string reg_file_text(std::string_view raw, AtFileMode mode);

// Why a key path is one no reader finds again as it was written, or nullptr:
// a control character (a NUL ends it for every reader, a line end cannot be
// passed back in a key file) or a UTF-8 byte-order mark (which nobody types
// and no editor shows, and which makes a key apart from the one the name
// seems to be: the mark an editor puts in front of a key file is dropped,
// but not a second one, nor one typed in the key).
const char* reg_key_refusal(std::string_view key);

// Prints why a key could not be opened: access denied has its own text, any
// other error its code and the tool's line number.
void reg_print_open_error(uint32_t rc, int line);
