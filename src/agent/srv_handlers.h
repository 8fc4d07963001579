// Support routines of the server-side request handlers (the handlers
// themselves are declared with the command table in request_loop.h).
#pragma once

#include <string>

#include "agent/strvec.h"

// Every '\' turned into '/', in place; returns the text.
std::string& srv_to_slashes(std::string& text);
// "/" appended unless the text is empty or already ends in '/' or '\'.
std::string& srv_add_slash(std::string& text);
// Appends one text per entry of the directory ("name=<DIR>" or
// "name=size"), split at blanks. 0 (also when the directory cannot be
// opened), or -1 when the vector could not grow.
int srv_list_entries(const std::string& directory, strvec& v);

// The longest object identifier the configuration keeps.
inline constexpr std::size_t SRV_OBJECT_ID_MAX = 99;
// How long past a TIMED limit the agent still waits for the program.
inline constexpr int SRV_TIMED_GRACE_SECONDS = 2;
