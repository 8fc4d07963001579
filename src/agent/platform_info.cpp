#include "agent/platform_info.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "agent/agent_log.h"
#include "agent/mp_run.h"

namespace {

void put32(std::span<uint8_t, PLATFORM_INFO_SIZE> out, std::size_t at, uint32_t v) {
    out[at] = uint8_t(v >> 24);
    out[at + 1] = uint8_t(v >> 16);
    out[at + 2] = uint8_t(v >> 8);
    out[at + 3] = uint8_t(v);
}

uint32_t get32(std::span<const uint8_t, PLATFORM_INFO_SIZE> in, std::size_t at) {
    return uint32_t(in[at]) << 24 | uint32_t(in[at + 1]) << 16 | uint32_t(in[at + 2]) << 8 | uint32_t(in[at + 3]);
}

// A text field of another host's form: up to its NUL, never past its end.
std::string text_field(std::span<const uint8_t, PLATFORM_INFO_SIZE> in, std::size_t at, std::size_t len) {
    const char* p = reinterpret_cast<const char*>(in.data() + at);
    return std::string(p, strnlen(p, len));
}

constexpr int HOST_NW = 1, HOST_WIN16 = 2, HOST_WIN32 = 4, HOST_DOS16 = 8, HOST_OS2 = 16, HOST_WIN95 = 0x1000;

}  // namespace

std::string_view platform_info::host_name_text() const {
    return std::string_view(host_name.data(), strnlen(host_name.data(), host_name.size()));
}

void platform_info::set_host_name(std::string_view name) {
    host_name.fill('\0');
    std::copy_n(name.begin(), std::min(name.size(), host_name.size() - 1), host_name.begin());
}

void platform_info_encode(const platform_info& info, std::span<uint8_t, PLATFORM_INFO_SIZE> out) {
    const uint32_t words[] = {uint32_t(info.host_type),    uint32_t(info.version_major), uint32_t(info.version_minor),
                              info.coprocessor,            info.base_memory,             info.floppy_drives,
                              uint32_t(info.serial_ports), info.os_major,                info.os_minor,
                              info.total_physical,         info.available_physical,      info.total_virtual,
                              info.available_virtual};
    for (std::size_t i = 0; i < std::size(words); ++i) put32(out, i * 4, words[i]);
    std::copy(info.reserved.begin(), info.reserved.end(), out.begin() + 52);
    std::memcpy(out.data() + 92, info.host_name.data(), info.host_name.size());
}

platform_info platform_info_decode(std::span<const uint8_t, PLATFORM_INFO_SIZE> in) {
    platform_info info;
    info.host_type = int32_t(get32(in, 0));
    info.version_major = int32_t(get32(in, 4));
    info.version_minor = int32_t(get32(in, 8));
    info.coprocessor = get32(in, 12);
    info.base_memory = get32(in, 16);
    info.floppy_drives = get32(in, 20);
    info.serial_ports = int32_t(get32(in, 24));
    info.os_major = get32(in, 28);
    info.os_minor = get32(in, 32);
    info.total_physical = get32(in, 36);
    info.available_physical = get32(in, 40);
    info.total_virtual = get32(in, 44);
    info.available_virtual = get32(in, 48);
    std::copy_n(in.begin() + 52, info.reserved.size(), info.reserved.begin());
    std::memcpy(info.host_name.data(), in.data() + 92, info.host_name.size());
    return info;
}

void log_sysinfo(const platform_info& info) {
    // Every form is read from the record's wire bytes, so the byte and text
    // fields of another host's form come out as that host sent them.
    std::array<uint8_t, PLATFORM_INFO_SIZE> raw{};
    platform_info_encode(info, raw);
    std::span<const uint8_t, PLATFORM_INFO_SIZE> r(raw);
    auto word = [&](std::size_t at) { return get32(r, at); };
    auto fpu_text = [&] { return log_message_text(word(12) != 0 ? 768 : 769); };

    agent_log(1, 802, std::string(info.host_name_text()));
    agent_log(1, 803, info.host_type);
    switch (info.host_type) {
    case HOST_NW:
        agent_log(1, 804);
        agent_log(1, 805, unsigned(raw[36]));
        agent_log(1, 806, unsigned(raw[37]));
        agent_log(1, 807, word(12));
        agent_log(1, 808, word(16));
        agent_log(1, 809, word(20));
        for (int i = 0; i < 6; ++i) agent_log(1, 810 + i, unsigned(raw[38 + i]));
        agent_log(1, 816, text_field(r, 44, 24));
        agent_log(1, 817, text_field(r, 68, 12));
        agent_log(1, 818, text_field(r, 80, 12));
        agent_log(1, 819, word(24));
        agent_log(1, 820, word(28));
        break;
    case HOST_WIN16:
    case HOST_DOS16:
        if (info.host_type == HOST_WIN16) {
            agent_log(1, 822);
            agent_log(1, 823, word(28));
            agent_log(1, 824, word(32));
        }
        agent_log(1, 825);
        agent_log(1, 826, fpu_text());
        agent_log(1, 827, word(16));
        agent_log(1, 828, word(20));
        agent_log(1, 829, int32_t(word(24)));
        break;
    case HOST_WIN32:
    case HOST_OS2:
    case HOST_WIN95: {
        const int base = info.host_type == HOST_WIN32 ? 830 : info.host_type == HOST_OS2 ? 840 : 914;
        agent_log(1, base);
        agent_log(1, base + 1, word(28));
        agent_log(1, base + 2, word(32));
        agent_log(1, base + 3, fpu_text());
        agent_log(1, base + 4, int32_t(word(24)));
        agent_log(1, base + 5, word(20));
        agent_log(1, base + 6, word(36));
        agent_log(1, base + 7, word(40));
        agent_log(1, base + 8, word(44));
        agent_log(1, base + 9, word(48));
        break;
    }
    default: agent_log(1, 850); break;
    }
}
