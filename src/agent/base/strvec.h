// String vectors: growable lists of texts (argument lists of remote execution,
// directory listings, received name lists, pending event-log texts).
#pragma once

#include <string>
#include <string_view>
#include <vector>

using strvec = std::vector<std::string>;

// Entries of the vector (0 for a null vector).
int strvec_count(const strvec* v);

// Splits text at any of the separator characters and appends each piece to v.
// Runs of separators count as one; leading and trailing ones give no empty
// pieces. The text ends at its first NUL, as a received C text would. Returns
// 0, or -1 (last error 12) when memory runs out; v is then unchanged.
int strvec_split(std::string_view text, strvec& v, std::string_view separators);

// The entries joined by the separator (none before the first).
std::string strvec_join(const strvec& v, std::string_view separator);

// Removes entry i when 0 <= i < count; otherwise nothing happens.
void strvec_remove(strvec& v, int i);

// Empties the vector and gives its memory back.
void strvec_free(strvec& v);
