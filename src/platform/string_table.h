// String-table resources (LoadString). A shared object carries its table as
// the export kve_string_table(unsigned id), which gives the entry's text or
// NULL when the table has no such entry.
#pragma once

namespace plat {

using StringTable = const char* (*)(unsigned id);

// Copies at most size - 1 characters of entry id of the table and ends them
// with a zero, as LoadString does. Returns the number of characters copied;
// 0 (and an empty buffer) when there is no entry, no table or no room.
int load_string_from(StringTable table, unsigned id, char* buffer, int size);

// The same for a library loaded by load_library: its export kve_string_table.
int load_string(void* library, unsigned id, char* buffer, int size);

}  // namespace plat
