// The machine description in the agent's log, read from its stored form so
// that the byte and text fields of every host's form come out as sent.
#include <algorithm>
#include <cstring>
#include <string>

#include "agent/agent_log.h"
#include "agent/mp_run.h"

namespace {

uint32_t get32(std::span<const uint8_t, PLATFORM_INFO_SIZE> in, std::size_t at) {
    plat::wire::Reader r(in.subspan(at, 4));
    return r.u32();
}

// A text field of another host's form: up to its NUL, never past its end.
std::string text_field(std::span<const uint8_t, PLATFORM_INFO_SIZE> in, std::size_t at, std::size_t len) {
    plat::wire::Reader r(in.subspan(at, len));
    return std::string(r.text(len));
}

constexpr int HOST_NW = 1, HOST_WIN16 = 2, HOST_WIN32 = 4, HOST_DOS16 = 8, HOST_OS2 = 16, HOST_WIN95 = 0x1000;

}  // namespace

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
