// Reader of the "*nazgul*" message catalogues: sets of numbered message texts
// with big-endian fields. A catalogue is found by path or through a search path
// with locale substitutions, its sets are loaded on first use, and texts are
// looked up by set and message number.
//
// Handles are reference-counted: opening a path that is already open returns
// the same handle, and each open needs its own close. Lookups may run on any
// number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct msgcat_catalog;
using msgcat_handle = msgcat_catalog*;

// "Not open": the catalogue could not be had. A null handle stands for a
// catalogue found corrupt. Every operation accepts both without harm.
inline msgcat_handle const MSGCAT_NOT_OPEN = reinterpret_cast<msgcat_handle>(intptr_t(-1));

inline constexpr int MSGCAT_LOCALE = 1;    // locale from LC_ALL, else LC_MESSAGES, else LANG
inline constexpr int MSGCAT_LOAD_ALL = 2;  // read every set at open and close the file

// Search path used when NLSPATH is unset.
inline constexpr const char* MSGCAT_DEFAULT_NLSPATH = "/nlslib/%L/%N.cat:/nlslib/%N/%L";

msgcat_handle msgcat_open(const char* name, int flags);
msgcat_handle msgcat_open_path(const char* name, int flags, std::string_view search_path,
                               std::string_view locale);
// The text of a message, or dflt. The text stays valid until the handle is closed.
const char* msgcat_get(msgcat_handle cat, int set, int message, const char* dflt);
void msgcat_close(msgcat_handle cat);

// Expands one search-path template for a name and locale: %N name, %L locale,
// %l language, %t territory, %c codeset; any other '%' stays as it is. Returns
// false when the result would be longer than 1023 characters.
bool msgcat_expand(std::string_view templ, std::string_view name, std::string_view locale,
                   std::string& out);

// Number of catalogues currently open (for tests and diagnostics).
int msgcat_open_count();
