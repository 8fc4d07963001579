/*
 * Writes and reads the 140-byte machine description and the 160-byte answer that wraps it behind a
 * data-block header. Each of the thirteen leading words is placed at offset 4*i, and word_order
 * chooses its byte order. The first three words, host type and version, are always big. With
 * by_host_type, later words up to the offset that last_converted gives for the host type are big
 * and the rest use the sender's order. Decoding reads host_type first because every later word's
 * order depends on it. sysinfo_decode accepts only a whole description with ok 1 and terminates
 * its host name.
 */
#include "agent/wire/sysinfo.h"

#include <algorithm>

using plat::wire::order;
using plat::wire::Reader;
using plat::wire::Writer;

namespace {

// The description's offset of the last word after the first three that its
// host type converts (0: none).
std::size_t last_converted(int32_t host_type) {
    // Host type 8 converts offsets 12 to 24; types 1 and 2 up to 32; types 4, 0x1000 and 0x10 up
    // to 48, the last word. Any other type gets 0, so only the first three words convert.
    switch (host_type) {
    case 8: return 24;
    case 1:
    case 2: return 32;
    case 4:
    case 0x1000:
    case 0x10: return 48;
    default: return 0;
    }
}

order word_order(platform_words words, int32_t host_type, std::size_t offset) {
    // With host type 1 in by_host_type mode, offset 36 is past 32 and goes in the sender's order,
    // while offset 28 goes big.
    if (words == platform_words::big_endian || offset < 12) return order::big;
    return offset <= last_converted(host_type) ? order::big : order::sender;
}

}  // namespace

std::string_view platform_info::host_name_text() const {
    // With no NUL in the field, find returns end and the view covers all 48 characters.
    return std::string_view(host_name.data(), std::size_t(std::find(host_name.begin(), host_name.end(), '\0') - host_name.begin()));
}

void platform_info::set_host_name(std::string_view name) {
    host_name.fill('\0');
    // The copy stops at 47 characters, so the zero fill always leaves at least one terminating
    // NUL.
    std::copy_n(name.begin(), std::min(name.size(), host_name.size() - 1), host_name.begin());
}

void platform_info_encode(const platform_info& info, std::span<uint8_t, PLATFORM_INFO_SIZE> out, platform_words words) {
    // Thirteen words of 4 bytes (52), then 40 reserved bytes and 48 name bytes, make up the 140
    // bytes.
    const uint32_t values[] = {uint32_t(info.host_type),    uint32_t(info.version_major), uint32_t(info.version_minor),
                               info.coprocessor,            info.base_memory,             info.floppy_drives,
                               uint32_t(info.serial_ports), info.os_major,                info.os_minor,
                               info.total_physical,         info.available_physical,      info.total_virtual,
                               info.available_virtual};
    Writer w(out);
    for (std::size_t i = 0; i < std::size(values); ++i) w.u32(values[i], word_order(words, info.host_type, 4 * i));
    w.bytes(info.reserved);
    w.bytes(std::string_view(info.host_name.data(), info.host_name.size()));
}

platform_info platform_info_decode(std::span<const uint8_t, PLATFORM_INFO_SIZE> in, platform_words words) {
    platform_info info;
    Reader r(in);
    info.host_type = r.i32();
    // Indexes 0 to 2 are never visited because the loop starts at 3. The null at index 6 routes
    // that word to the signed serial_ports.
    uint32_t* const rest[] = {nullptr, nullptr, nullptr, &info.coprocessor, &info.base_memory, &info.floppy_drives,
                              nullptr, &info.os_major, &info.os_minor, &info.total_physical,
                              &info.available_physical, &info.total_virtual, &info.available_virtual};
    info.version_major = r.i32();
    info.version_minor = r.i32();
    for (std::size_t i = 3; i < std::size(rest); ++i) {
        const uint32_t v = r.u32(word_order(words, info.host_type, 4 * i));
        if (rest[i]) *rest[i] = v;
        else info.serial_ports = int32_t(v);
    }
    r.bytes(info.reserved);
    const auto name = r.bytes(info.host_name.size());
    // The name bytes are copied raw and may carry no NUL.
    std::copy(name.begin(), name.end(), reinterpret_cast<uint8_t*>(info.host_name.data()));
    return info;
}

std::array<uint8_t, SYSINFO_SIZE> sysinfo_encode(const platform_info& info) {
    std::array<uint8_t, SYSINFO_SIZE> m{};
    Writer w(m);
    // Length 160, code 10 and ok 1, which is the header sysinfo_decode checks.
    msg_header_encode({int32_t(SYSINFO_SIZE), MSG_DATA_MORE, 1, 0, 0}, w);
    platform_info_encode(info, std::span<uint8_t, PLATFORM_INFO_SIZE>(m.data() + MSG_HEADER_SIZE, PLATFORM_INFO_SIZE),
                         platform_words::by_host_type);
    return m;
}

std::optional<platform_info> sysinfo_decode(const message_in& m) {
    // A length other than 160, a body other than 140 bytes, or ok other than 1 gives nullopt.
    if (m.header.ok != 1 || m.wire_length != int32_t(SYSINFO_SIZE) || m.body.size() != PLATFORM_INFO_SIZE)
        return std::nullopt;
    platform_info info = platform_info_decode(m.body.first<PLATFORM_INFO_SIZE>(), platform_words::by_host_type);
    info.host_name.back() = '\0';
    return info;
}
