// The byte-order exports. No network header of the C library may be seen
// here: its macros and declarations would stand in the way of these.
#include "netlayer.h"

extern "C" uint16_t htons(uint16_t value) noexcept { return __builtin_bswap16(value); }
extern "C" uint16_t ntohs(uint16_t value) noexcept { return __builtin_bswap16(value); }
extern "C" uint32_t htonl(uint32_t value) noexcept { return __builtin_bswap32(value); }
extern "C" uint32_t ntohl(uint32_t value) noexcept { return __builtin_bswap32(value); }
