// NT wildcard matching of a peer's pattern against a name: any bytes, never a
// crash, and time linear in the name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/dirsearch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    std::string_view pattern = all.substr(0, cut);
    std::string_view name = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
    (void)plat::wildcard_match(pattern, name);
    return 0;
}
