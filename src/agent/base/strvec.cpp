/*
 * Helpers over std::vector<std::string>: a count with a null check, splitting on separator
 * characters with rollback when memory runs out, joining, bounded removal, and giving back memory.
 */
#include "agent/base/strvec.h"

#include <new>

#include "platform/error.h"

int strvec_count(const strvec* v) { return v ? static_cast<int>(v->size()) : 0; }

int strvec_split(std::string_view text, strvec& v, std::string_view separators) {
    // Only the text before the first NUL is split.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    const std::size_t old_size = v.size();
    try {
        std::size_t pos = 0;
        while (pos < text.size()) {
            pos = text.find_first_not_of(separators, pos);
            if (pos == std::string_view::npos) break;
            std::size_t end = text.find_first_of(separators, pos);
            if (end == std::string_view::npos) end = text.size();
            // With separators " ,", the text " a,,b " appends "a" and "b".
            v.emplace_back(text.substr(pos, end - pos));
            pos = end;
        }
    } catch (const std::bad_alloc&) {
        // Pieces appended before the failure are dropped again.
        v.resize(old_size);
        plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    return 0;
}

std::string strvec_join(const strvec& v, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += separator;
        out += v[i];
    }
    return out;
}

void strvec_remove(strvec& v, int i) {
    if (i >= 0 && static_cast<std::size_t>(i) < v.size()) v.erase(v.begin() + i);
}

// Swapping with an empty vector gives back the capacity, which clear would keep.
void strvec_free(strvec& v) { strvec().swap(v); }
