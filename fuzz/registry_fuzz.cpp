// One write of hivewrite, as its command line and '@' files give it: the key
// (typed, or the bytes of a key file), the value's name, and the value
// (typed, a text file or, with -b, a binary file), run through the tool's own
// key reading and refusal and its own write. Nothing is drawn out
// beforehand, so every key and value the tool would take is tried.
//
// Input: a flags byte (bit 0: the key comes from a file; bit 1: -b with a
// value file; bit 2: the value comes from a text file), then three texts
// (key, name, value). A text is a run of pieces up to a 0xFF byte (or the
// end of the input): a byte below 0xE0 is the length of raw bytes that
// follow, a byte from 0xE0 a piece of kPieces. A typed text ends at its
// first NUL, as a command-line argument does.
//
// Checked:
// - the key is refused exactly when it holds a control character or a UTF-8
//   mark once read, and a refused key is never made;
// - a write that reports success takes effect: hiveread's look-up of the key
//   as given finds the value, as text for a text value and byte for byte
//   for binary data, and the same write again leaves it as it is;
// - a write fails only where the store refuses the names (a key component
//   over 255 bytes, a value name over 16383) or the value was there before
//   with a type the data does not fit.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/text_lines.h"
#include "regargs.h"
#include "regvalue.h"
#include "piece_input.h"

namespace {

// Pieces 0xE0 to 0xFE.
constexpr std::string_view kPieces[] = {
    "",         "\\",       "\\\\",    "\r",     "\n",       "\r\n",      "\xEF\xBB\xBF", "\xFF\xFE", "\t",    " ",
    "SOFTWARE", "Select",   "SYSTEM",  "Kve",    "Current",  "Path",      "version",      "\x7F",     "\x01",  "\0",
    "@",        "\xEF\xBB", "\xC3\xA9", "a\\b\\c", "..",     ".",         "HKEY_USERS",   "x",        "\x1F",  "\\.DEFAULT",
    "\xBF",
};


// A command-line argument ends at its first NUL.
std::string typed(const std::string& text) { return text.substr(0, text.find('\0')); }

// Judged here from the rule, not the tool's code.
bool key_is_bad(std::string_view key) {
    for (char c : key)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return key.find(plat::UTF8_MARK) != std::string_view::npos;
}

// The value's type and bytes as hiveread's look-up finds them, if at all.
std::optional<std::pair<uint32_t, std::vector<uint8_t>>> stored(const std::string& key, const std::string& name) {
    plat::reg_key k;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key, k) != plat::ERR_SUCCESS) return std::nullopt;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    const int found = reg_find_value(name, k, &data, &type);
    plat::reg_close_key(k);
    if (found != 0) return std::nullopt;
    return std::make_pair(type, data);
}

// Names longer than the store keeps.
bool too_long(std::string_view key, std::string_view name) {
    if (name.size() > 16383) return true;
    for (std::size_t at = 0; at <= key.size();) {
        const std::size_t end = std::min(key.find('\\', at), key.size());
        if (end - at > 255) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

// The store lies in the harness's own scratch folder, never at its default.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return 1;
    ::setenv("KVE_REGISTRY", (std::string(cwd) + "/fuzz-registry.db").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::piece_input in{std::string_view(reinterpret_cast<const char*>(data), size), kPieces};
    const uint8_t flags = in.byte().value_or(0);
    const std::string key_raw = in.text(), name = typed(in.text()), value_raw = in.text();
    const bool binary = flags & 2;
    const std::string key = flags & 1 ? reg_file_text(key_raw, AtFileMode::key) : typed(key_raw);
    const std::string value = binary        ? reg_file_text(value_raw, AtFileMode::binary)
                              : flags & 4   ? reg_file_text(value_raw, AtFileMode::text)
                                            : typed(value_raw);
    if (reg_names_no_key(key)) return 0;  // a usage error
    const bool refused = reg_key_refusal(key) != nullptr;
    expect(refused == key_is_bad(key));
    if (refused) {
        plat::reg_key k;
        expect(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key, k) != plat::ERR_SUCCESS);
        return 0;
    }
    if (!binary && value.find('\0') != std::string::npos) return 0;  // refused by the tool too
    const auto before = stored(key, name);
    if (reg_set_value(plat::HKEY_LOCAL_MACHINE, key, name, value, binary) != 0) {
        expect(too_long(key, name) || (before && before->first != plat::REG_SZ && before->first != plat::REG_BINARY));
        return 0;
    }
    const auto after = stored(key, name);
    expect(after.has_value());
    if (after->first == plat::REG_SZ) {
        std::string text;
        expect(reg_render_value(after->first, after->second, text) && text == value.substr(0, value.find('\0')));
    } else if (after->first == plat::REG_BINARY && binary) {
        expect(after->second == std::vector<uint8_t>(value.begin(), value.end()));
    }
    expect(reg_set_value(plat::HKEY_LOCAL_MACHINE, key, name, value, binary) == 0);
    expect(stored(key, name) == after);
    return 0;
}
