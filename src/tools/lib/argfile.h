// Tool arguments of the form "@name": the text comes from the file "name"
// instead of the command line.
#pragma once

#include <string_view>

// Whether arg names a text file ("@name").
inline bool is_file_argument(std::string_view arg) { return !arg.empty() && arg.front() == '@'; }

// Opens the file that an "@name" argument names, for reading (a Windows path
// text, mapped as every path is). The descriptor, or -1 with the last error set.
int open_argument_file(std::string_view arg);
