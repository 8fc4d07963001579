// Directory search as the run-time library's find-first/find-next have it:
// a pattern "dir\name" whose last component may hold Windows wildcards,
// matched without regard to case. Entries come sorted without regard to case,
// so that two runs over the same folder list the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Attribute bits of a found entry.
inline constexpr uint32_t FA_RDONLY = 0x01;
inline constexpr uint32_t FA_SUBDIR = 0x10;
inline constexpr uint32_t FA_ARCH = 0x20;

struct FindData {
    uint32_t attrib = 0;
    uint32_t time_create = 0;  // seconds since 1970, saturated to 32 bits
    uint32_t time_access = 0;
    uint32_t time_write = 0;
    uint32_t size = 0;  // saturated to 32 bits
    std::string name;
};

// NT's wildcard match of one name: '*' any run, '?' one character (or none at
// a dot or the end), "*.*" every name, a '*' before a dot stops at the last
// dot, a dot before a wildcard also matches the end of a name without one,
// and a trailing dot matches a name without an extension. ASCII case ignored.
bool wildcard_match(std::string_view pattern, std::string_view name);

class DirSearch {
public:
    // First entry matching pattern, or nullptr with the last error set: 2 when
    // nothing matches, 3 when the folder is missing.
    static std::unique_ptr<DirSearch> first(std::string_view pattern, FindData& out);
    // The next entry; false at the end (last error 18).
    bool next(FindData& out);

private:
    std::vector<FindData> entries_;
    std::size_t pos_ = 0;
};

}  // namespace plat
