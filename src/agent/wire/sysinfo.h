// The machine description (140 bytes) and the system-information answer that
// carries it (request 32): the header {160, 10, 1, 0, 0} and the description.
//
// On the wire the description's first three words always travel big-endian;
// of the words after them, those its host type names travel big-endian and
// the rest in the sender's order (older peers convert only the fields their
// own form defines). Stored and logged, every word is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "agent/wire/message.h"

inline constexpr std::size_t PLATFORM_INFO_SIZE = 140;
inline constexpr std::size_t SYSINFO_SIZE = MSG_HEADER_SIZE + PLATFORM_INFO_SIZE;

// The form this agent fills (host types WIN32, WIN95 and OS2 read it alike).
// Other forms share the bytes; log_sysinfo reads them from the encoded record.
struct platform_info {
    int32_t host_type = 0;      // 0
    int32_t version_major = 0;  // 4
    int32_t version_minor = 0;  // 8
    uint32_t coprocessor = 0;   // 12
    uint32_t base_memory = 0;   // 16
    uint32_t floppy_drives = 0;  // 20
    int32_t serial_ports = 0;    // 24: -1 when they cannot be counted
    uint32_t os_major = 0;       // 28
    uint32_t os_minor = 0;       // 32
    uint32_t total_physical = 0;  // 36: bytes, saturated at 0xFFFFFFFF
    uint32_t available_physical = 0;  // 40
    uint32_t total_virtual = 0;       // 44
    uint32_t available_virtual = 0;   // 48
    std::array<uint8_t, 40> reserved{};  // 52
    std::array<char, 48> host_name{};    // 92: not necessarily terminated

    // The host name up to its first NUL, at most 48 characters.
    std::string_view host_name_text() const;
    void set_host_name(std::string_view name);  // cut to 47 characters
};

// How the words after the first three travel.
enum class platform_words { big_endian, by_host_type };

void platform_info_encode(const platform_info& info, std::span<uint8_t, PLATFORM_INFO_SIZE> out,
                          platform_words words = platform_words::big_endian);
platform_info platform_info_decode(std::span<const uint8_t, PLATFORM_INFO_SIZE> in,
                                   platform_words words = platform_words::big_endian);

// The answer to request 32.
std::array<uint8_t, SYSINFO_SIZE> sysinfo_encode(const platform_info& info);
// Only a whole description with ok 1 is taken; its host name ends at the
// field's last byte, whatever the sender put there.
std::optional<platform_info> sysinfo_decode(const message_in& m);
