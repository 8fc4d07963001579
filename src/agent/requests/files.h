// The file-system requests: remove (3), status (4), make a folder (15),
// change mode (20), a temporary name (25) and a folder's listing (27).
#pragma once

#include <cstdint>
#include <string>

#include "agent/base/strvec.h"
#include "agent/conn/connection.h"
#include "agent/wire/message.h"

int32_t srv_remove(connection_record* c, const request_record& r);
int32_t srv_stat(connection_record* c, const request_record& r);
int32_t srv_mkdir(connection_record* c, const request_record& r);
int32_t srv_chmod(connection_record* c, const request_record& r);
int32_t srv_temp_name(connection_record* c, const request_record& r);
int32_t srv_dir_list(connection_record* c, const request_record& r);

// Every '\' turned into '/', in place; returns the text.
std::string& srv_to_slashes(std::string& text);
// "/" appended unless the text is empty or already ends in '/' or '\'.
std::string& srv_add_slash(std::string& text);
// Appends one text per entry of the directory ("name=<DIR>" or
// "name=size"), split at blanks. 0 (also when the directory cannot be
// opened), or -1 when the vector could not grow.
int srv_list_entries(const std::string& directory, strvec& v);
