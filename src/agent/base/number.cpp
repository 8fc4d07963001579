/*
 * An integer power by repeated multiplication in unsigned 32-bit arithmetic, and a decimal reader
 * that sums each character's value times its power of ten, with no checks.
 */
#include "agent/base/number.h"

int misc_ipow(int base, int exponent) {
    uint32_t result = 1;
    for (int i = 0; i < exponent; ++i) result *= static_cast<uint32_t>(base);
    return static_cast<int>(result);
}

int misc_dec_to_uint(std::string_view text, unsigned* out) {
    if (text.empty()) return 0;
    uint32_t value = 0;
    const int last = static_cast<int>(text.size()) - 1;
    for (int i = 0; i <= last; ++i) {
        const int digit = static_cast<signed char>(text[i]) - 48;
        // "305" gives 3 x 100 + 0 x 10 + 5 x 1 = 305.
        value += static_cast<uint32_t>(digit) * static_cast<uint32_t>(misc_ipow(10, last - i));
    }
    *out = value;
    return 0;
}
