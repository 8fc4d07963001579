/*
 * Copies a numbered text from a string-table function, given directly or found by symbol in a
 * loaded library, into a caller's buffer, cut short and NUL-ended.
 */
#include "platform/string_table.h"

#include <cstring>

#include "platform/dynlib.h"

namespace plat {

int load_string_from(StringTable table, unsigned id, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = '\0';
    const char* text = table ? table(id) : nullptr;
    if (!text) return 0;
    // At most size - 1 bytes: with size 4 and "hello", "hel" is copied and 3 returned.
    size_t n = strnlen(text, size_t(size) - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return int(n);
}

int load_string(void* library, unsigned id, char* buffer, int size) {
    auto table = library ? reinterpret_cast<StringTable>(library_symbol(library, "kve_string_table")) : nullptr;
    return load_string_from(table, id, buffer, size);
}

}  // namespace plat
