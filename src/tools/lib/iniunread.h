// What an INI tool says of a file it will not read: a UTF-16 text, whose
// bytes are no lines it could change, fails with code 1 alone otherwise.
#pragma once

#include <string_view>

// True when the file at path (as ini_load names it) begins with a UTF-16
// byte-order mark; it then writes "<tool>: <file> is UTF-16 text, which
// <tool> does not read: nothing was changed" to standard error.
bool tool_say_utf16(std::string_view tool, std::string_view path);
