// The one line a tool writes to standard error for a file it could not
// change, naming the file and the cause, so that a package script's log says
// why a tool reported 1. Each line ends by saying what became of the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// "another program holds the lock of <file>: waited 30 seconds for it,
// nothing was changed" (platform/file_lock.h).
std::string tool_lock_refusal(std::string_view file);

// "<file> is UTF-16 text, which <tool> does not read: nothing was changed",
// the refusal of a file that begins with a UTF-16 byte-order mark
// (platform/text_lines.h).
std::string tool_utf16_refusal(std::string_view tool, std::string_view file);

// "<tool>: " and tool_utf16_refusal(), when the file at path begins with a
// UTF-16 byte-order mark: true then, else false and nothing written.
bool tool_say_utf16(std::string_view tool, std::string_view path);

// Why the file (as loaded) could not be read, from the error its load left
// (a missing file, an unmapped drive, a folder at its name, no permission,
// a UTF-16 text, another program's lock): "<tool>: cannot load <file>: <why>;
// nothing was changed", or one of the two lines above.
void tool_say_unloaded(std::string_view tool, std::string_view file, uint32_t error);

// "<tool>: cannot write <file>: <error text> (error <n>); it was not changed"
void tool_say_unwritten(std::string_view tool, std::string_view file, uint32_t error);

// An error's text and number: "Access is denied (error 5)".
std::string tool_error_text(uint32_t error);
