/*
 * Turns registry tool arguments into text and keys. Hive names map to keys, and '@name' arguments
 * are read from their file within kAtFileLimit and, outside binary mode, cleaned of a UTF-8 mark
 * and CR LF pairs. A refused key or a failed open gets its printed error.
 */
#include "regargs.h"

#include <strings.h>

#include <cstdio>

#include "argfile.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/text_lines.h"
#include "toollib/toollib.h"

std::optional<plat::reg_key> reg_hive_by_name(std::string_view name) {
    struct Hive {
        const char* name;
        plat::reg_key key;
    };
    static constexpr Hive kHives[] = {
        {"HKEY_CLASSES_ROOT", plat::HKEY_CLASSES_ROOT},
        {"HKEY_CURRENT_USER", plat::HKEY_CURRENT_USER},
        {"HKEY_LOCAL_MACHINE", plat::HKEY_LOCAL_MACHINE},
        {"HKEY_USERS", plat::HKEY_USERS},
    };
    // Matched case-insensitively over the whole name, so "hkey_users" matches but a prefix such as
    // "HKEY_USER" does not.
    for (const auto& h : kHives)
        if (name.size() == std::string_view(h.name).size() && strncasecmp(name.data(), h.name, name.size()) == 0)
            return h.key;
    return std::nullopt;
}

namespace {

std::string text_mode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out.push_back(raw[i]);
    return out;
}

}  // namespace

std::optional<std::string> reg_argument_text(std::string_view arg, AtFileMode mode) {
    // A plain argument is its own text; only one starting with '@' is read from a file.
    if (!is_file_argument(arg)) return std::string(arg);
    std::string name(arg.substr(1));
    int fd = open_argument_file(arg);
    if (fd < 0) {
        std::printf("*** ERROR: Unable to open %s\n", name.c_str());
        return std::nullopt;
    }
    // One byte past the limit tells a file at the limit from a larger one.
    std::string raw(kAtFileLimit + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    // Reads until the buffer of limit plus one is full, the file ends or a read fails; a failed
    // read is reported like a failed open.
    while (got < raw.size()) {
        long n = plat::file_read(fd, raw.data() + got, raw.size() - got);
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    plat::file_close(fd);
    if (failed) {
        std::printf("*** ERROR: Unable to open %s\n", name.c_str());
        return std::nullopt;
    }
    if (got > kAtFileLimit) {
        std::printf("*** ERROR: %s is larger than 1048576 bytes\n", name.c_str());
        return std::nullopt;
    }
    raw.resize(got);
    return reg_file_text(raw, mode);
}

std::string reg_file_text(std::string_view raw, AtFileMode mode) {
    if (mode == AtFileMode::binary) return std::string(raw);
    // A mark that an editor put in front is no part of the text.
    if (raw.starts_with(plat::UTF8_MARK)) raw.remove_prefix(plat::UTF8_MARK.size());
    std::string text = text_mode(raw);
    // Its line end, as an editor ends a line: LF (CR LF read as one) or a lone CR.
    if (mode == AtFileMode::key && !text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

const char* reg_key_refusal(std::string_view key) {
    // A key that tool_escape_controls would change is refused as holding a control character; null
    // means no refusal.
    if (tool_escape_controls(key) != key) return "a control character";
    if (key.find(plat::UTF8_MARK) != std::string_view::npos) return "a byte-order mark";
    return nullptr;
}

void reg_print_open_error(uint32_t rc, int line) {
    if (rc == plat::ERR_ACCESS_DENIED)
        std::printf("*** ERROR: unable to open key. security reasons.\n");
    else
        std::printf("*** ERROR: Unable to open key, RegOpenKey = %d, Line = %d\n", int(rc), line);
}
