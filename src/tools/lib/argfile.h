// Tool arguments of the form "@name": the text comes from the file "name"
// instead of the command line.
#pragma once

#include <string_view>

// Whether arg names a text file ("@name").
inline bool is_file_argument(std::string_view arg) { return !arg.empty() && arg.front() == '@'; }

// Opens a file a tool reads from (an input, the file of an '@' argument), a
// Windows path text mapped as every path is. A folder opens on this system
// but cannot be read: it is refused here, with error 5 as NT refuses it, so
// that a tool fails at its open as for a missing file, before it creates or
// changes anything. The descriptor, or -1 with the last error set.
int open_read_file(std::string_view path);

// Opens the file that an "@name" argument names, as open_read_file does.
int open_argument_file(std::string_view arg);
