// The agent protocol's bytes as a test writes and reads them by hand, apart
// from the codec under test: where each field of a message lies, and
// big-endian words at those places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

inline constexpr std::size_t OFF_LENGTH = 0, OFF_CODE = 4, OFF_OK = 8, OFF_VALUE = 12, OFF_ERROR = 16;
inline constexpr std::size_t OFF_FLAGS = 20, OFF_SEND_BLOCK = 24, OFF_RECV_BLOCK = 28, OFF_SIZE = 32,
                             OFF_ATIME = 36, OFF_MTIME = 40, OFF_CTIME = 44, OFF_MODE = 48;
inline constexpr std::size_t OFF_PATH = 52, OFF_PATH2 = 308, OFF_NAME = 564;

inline int32_t get_be32(std::span<const uint8_t> b, std::size_t off) {
    const uint8_t* p = b.data() + off;
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}
inline void put_be32(std::span<uint8_t> b, std::size_t off, int32_t v) {
    uint8_t* p = b.data() + off;
    const uint32_t u = uint32_t(v);
    p[0] = uint8_t(u >> 24), p[1] = uint8_t(u >> 16), p[2] = uint8_t(u >> 8), p[3] = uint8_t(u);
}
// A word in the order of the machine that wrote it (this one).
inline int32_t get_host32(std::span<const uint8_t> b, std::size_t off) {
    int32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
