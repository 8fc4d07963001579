// What the harnesses that draw texts share: an input read as bytes and texts,
// where a byte 0xE0 to 0xFE stands for one of the harness's pieces (the
// words and marks its parser cares for), and the check that stops a run with
// the line that failed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

// The pieces of bytes 0xE0 to 0xFE, in order.
using pieces = std::span<const std::string_view, 0xFF - 0xE0>;

struct piece_input {
    std::string_view rest;
    pieces table;

    std::optional<uint8_t> byte() {
        if (rest.empty()) return std::nullopt;
        const auto b = uint8_t(rest.front());
        rest.remove_prefix(1);
        return b;
    }
    // Up to a byte 0xFF or the end: a byte below 0xE0 counts the input's
    // bytes that follow it as they stand, a byte from 0xE0 adds its piece.
    std::string text() {
        std::string out;
        while (auto b = byte()) {
            if (*b == 0xFF) break;
            if (*b >= 0xE0) {
                out += table[*b - 0xE0];
                continue;
            }
            const std::size_t n = std::min<std::size_t>(*b, rest.size());
            out += rest.substr(0, n);
            rest.remove_prefix(n);
        }
        return out;
    }
};

// The file and line of a failed check are told, for the reproducer's reader.
[[noreturn]] inline void check_failed(const char* file, int line) {
    const char* slash = std::strrchr(file, '/');
    std::fprintf(stderr, "%s:%d: check failed\n", slash ? slash + 1 : file, line);
    std::abort();
}

}  // namespace fuzz

#define expect(ok) ((ok) ? void() : ::fuzz::check_failed(__FILE__, __LINE__))
