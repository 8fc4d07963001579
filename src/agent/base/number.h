// Small number helpers of the agent: an integer power and the decimal reader
// used by the package block-header reader.
#pragma once

#include <cstdint>
#include <string_view>

// base multiplied exponent times (1 for an exponent of 0 or less), with
// 32-bit wrap-around.
int misc_ipow(int base, int exponent);

// *out = sum of (character - '0') x 10^(position from the last character).
// There is no validation: any other character counts with its code - 48
// (characters are signed 8-bit values), and the sum wraps at 32 bits. An empty
// text leaves *out untouched. Returns 0.
int misc_dec_to_uint(std::string_view text, unsigned* out);
