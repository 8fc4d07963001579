/*
 * Builds this machine's description from the platform's machine info and logs a description of any
 * host's form. mp_platform_info copies the counts and OS version, fixes base memory at 640 and
 * passes the memory sizes through saturate32. log_sysinfo encodes the record to its wire bytes and
 * reads fields by byte offset. Each host type has its own layout of those bytes and its own range
 * of message numbers.
 */
#include "agent/machine/description.h"

#include <string>

#include "agent/base/log.h"
#include "platform/sysinfo.h"

namespace {

// Reads four bytes at offset at through the wire reader, so the value comes out in the record's
// wire byte order.
uint32_t get32(std::span<const uint8_t, PLATFORM_INFO_SIZE> in, std::size_t at) {
    plat::wire::Reader r(in.subspan(at, 4));
    return r.u32();
}

// A text field of another host's form: up to its NUL, never past its end.
std::string text_field(std::span<const uint8_t, PLATFORM_INFO_SIZE> in, std::size_t at, std::size_t len) {
    plat::wire::Reader r(in.subspan(at, len));
    return std::string(r.text(len));
}

// log_sysinfo compares the host type for equality, so a value with several of these bits set falls
// to the default case.
constexpr int HOST_NW = 1, HOST_WIN16 = 2, HOST_WIN32 = 4, HOST_DOS16 = 8, HOST_OS2 = 16, HOST_WIN95 = 0x1000;

}  // namespace

int mp_platform_info(platform_info& info) {
    plat::MachineInfo m = plat::machine_info();
    info.coprocessor = m.coprocessor ? 1 : 0;
    info.base_memory = 640;
    info.floppy_drives = m.floppy_drives;
    info.serial_ports = m.serial_ports;
    info.os_major = m.os_major;
    info.os_minor = m.os_minor;
    info.total_physical = plat::saturate32(m.total_physical);
    info.available_physical = plat::saturate32(m.available_physical);
    info.total_virtual = plat::saturate32(m.total_virtual);
    info.available_virtual = plat::saturate32(m.available_virtual);
    return 0;
}

void log_sysinfo(const platform_info& info) {
    // Every form is read from the record's wire bytes, so the byte and text
    // fields of another host's form come out as that host sent them.
    std::array<uint8_t, PLATFORM_INFO_SIZE> raw{};
    // The array starts zeroed and is filled by the encoder before any offset is read.
    platform_info_encode(info, raw);
    std::span<const uint8_t, PLATFORM_INFO_SIZE> r(raw);
    auto word = [&](std::size_t at) { return get32(r, at); };
    // Message text 768 is used when the word at 12 is nonzero, else 769.
    auto fpu_text = [&] { return log_message_text(word(12) != 0 ? 768 : 769); };

    agent_log(LOG_PLAIN, 802, std::string(info.host_name_text()));
    agent_log(LOG_PLAIN, 803, info.host_type);
    switch (info.host_type) {
    case HOST_NW:
        agent_log(LOG_PLAIN, 804);
        agent_log(LOG_PLAIN, 805, unsigned(raw[36]));
        agent_log(LOG_PLAIN, 806, unsigned(raw[37]));
        agent_log(LOG_PLAIN, 807, word(12));
        agent_log(LOG_PLAIN, 808, word(16));
        agent_log(LOG_PLAIN, 809, word(20));
        // The six bytes at offsets 38 to 43 go to messages 810 to 815; for example, i = 5 logs
        // raw[43] as 815.
        for (int i = 0; i < 6; ++i) agent_log(LOG_PLAIN, 810 + i, unsigned(raw[38 + i]));
        // These three text fields are 24 bytes at 44 and 12 bytes each at 68 and 80.
        agent_log(LOG_PLAIN, 816, text_field(r, 44, 24));
        agent_log(LOG_PLAIN, 817, text_field(r, 68, 12));
        agent_log(LOG_PLAIN, 818, text_field(r, 80, 12));
        agent_log(LOG_PLAIN, 819, word(24));
        agent_log(LOG_PLAIN, 820, word(28));
        break;
    case HOST_WIN16:
    case HOST_DOS16:
        // Win16 logs its two words at 28 and 32 first, then shares every DOS16 line.
        if (info.host_type == HOST_WIN16) {
            agent_log(LOG_PLAIN, 822);
            agent_log(LOG_PLAIN, 823, word(28));
            agent_log(LOG_PLAIN, 824, word(32));
        }
        agent_log(LOG_PLAIN, 825);
        agent_log(LOG_PLAIN, 826, fpu_text());
        agent_log(LOG_PLAIN, 827, word(16));
        agent_log(LOG_PLAIN, 828, word(20));
        // The word at 24 is logged as a signed value.
        agent_log(LOG_PLAIN, 829, int32_t(word(24)));
        break;
    case HOST_WIN32:
    case HOST_OS2:
    case HOST_WIN95: {
        // Each of these types uses ten consecutive messages: Win32 830 to 839, OS/2 840 to 849,
        // Win95 914 to 923.
        const int base = info.host_type == HOST_WIN32 ? 830 : info.host_type == HOST_OS2 ? 840 : 914;
        agent_log(LOG_PLAIN, base);
        agent_log(LOG_PLAIN, base + 1, word(28));
        agent_log(LOG_PLAIN, base + 2, word(32));
        agent_log(LOG_PLAIN, base + 3, fpu_text());
        agent_log(LOG_PLAIN, base + 4, int32_t(word(24)));
        agent_log(LOG_PLAIN, base + 5, word(20));
        agent_log(LOG_PLAIN, base + 6, word(36));
        agent_log(LOG_PLAIN, base + 7, word(40));
        agent_log(LOG_PLAIN, base + 8, word(44));
        agent_log(LOG_PLAIN, base + 9, word(48));
        break;
    }
    // An unknown type logs only 850 after the name and type lines.
    default: agent_log(LOG_PLAIN, 850); break;
    }
}
