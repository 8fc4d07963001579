/*
 * Reads, renders, prints and writes registry values through the plat registry layer for the
 * registry tools. reg_value_text runs reg_find_value's single query and hands the type and bytes
 * to reg_render_value. print_typed_value shares the anonymous helpers with reg_render_value:
 * list_strings splits a list value, hex_bytes writes each byte as two lowercase hex digits and a
 * space, and number decodes four bytes in the type's byte order. reg_set_value goes the other way:
 * it reads the type of any value already there, and value_bytes, with parse_number for the number
 * types, turns the argument into bytes of that type.
 */
#include "regvalue.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include "platform/error.h"

namespace {

constexpr uint32_t kInvalidData = 13;  // ERROR_INVALID_DATA

// The strings of a list: each up to its NUL, the list up to an empty string
// or the data's end.
std::vector<std::string> list_strings(std::span<const uint8_t> data) {
    // The index moves past each string and one more byte, its NUL, so the next string starts
    // there. A NUL at the index, which is an empty string, ends the list, as does the data's end.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < data.size() && data[i] != 0) {
        std::string s = plat::reg_sz_text(data.subspan(i));
        i += s.size() + 1;
        out.push_back(std::move(s));
    }
    return out;
}

std::string hex_bytes(std::span<const uint8_t> data) {
    std::string out;
    char piece[4];
    for (uint8_t b : data) {
        // Each byte takes three characters plus the NUL, which exactly fills piece: 0x0A gives "0a
        // ".
        std::snprintf(piece, sizeof piece, "%02x ", b);
        out += piece;
    }
    return out;
}

// Only the first four bytes are read and any extra bytes are ignored. For example, 01 00 00 00 is
// 1 as REG_DWORD and 16777216 big-endian. Because the result is signed, FF FF FF FF is -1.
std::optional<int32_t> number(uint32_t type, std::span<const uint8_t> data) {
    if (data.size() < 4) return std::nullopt;
    uint32_t v = type == plat::REG_DWORD_BIG_ENDIAN
                     ? uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]
                     : uint32_t(data[3]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[1]) << 8 | data[0];
    return int32_t(v);
}

// A decimal number from -2147483648 to 4294967295, white space around it.
std::optional<uint32_t> parse_number(std::string_view text) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        // A check after each digit stops the loop before v could grow past the 32-bit range, so
        // the uint64_t never overflows.
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    if (negative) {
        // A negative number may reach 2147483648 in size. Its two's-complement bits are returned,
        // so "-1" gives 0xFFFFFFFF and "-2147483648" gives 0x80000000.
        if (v > 0x80000000ull) return std::nullopt;
        return uint32_t(-int64_t(v));
    }
    return uint32_t(v);
}

// The bytes a value of type gets from the tool's argument, or nullopt when
// the argument has no form in that type.
std::optional<std::vector<uint8_t>> value_bytes(uint32_t type, std::string_view value, bool binary) {
    std::vector<uint8_t> bytes(value.begin(), value.end());
    bool number_type = type == plat::REG_DWORD || type == plat::REG_DWORD_BIG_ENDIAN;
    if (binary) {
        // Binary data for a number type must be exactly four bytes. For every other type it is
        // stored as given, at any length.
        if (number_type && bytes.size() != 4) return std::nullopt;
        return bytes;
    }
    switch (type) {
    case plat::REG_SZ:
    case plat::REG_EXPAND_SZ:
    case plat::REG_BINARY:
        bytes.push_back(0);
        return bytes;
    case plat::REG_MULTI_SZ:
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    case plat::REG_DWORD:
    case plat::REG_DWORD_BIG_ENDIAN: {
        auto v = parse_number(value);
        if (!v) return std::nullopt;
        if (type == plat::REG_DWORD) return plat::reg_dword_bytes(*v);
        // This is the most significant byte first, so 1 becomes 00 00 00 01.
        return std::vector<uint8_t>{uint8_t(*v >> 24), uint8_t(*v >> 16), uint8_t(*v >> 8), uint8_t(*v)};
    }
    default:  // no text form: storing text there would make a value nothing can read back
        return std::nullopt;
    }
}

}  // namespace

int reg_find_value(std::string_view name, plat::reg_key key, std::vector<uint8_t>* data, uint32_t* type) {
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    uint32_t rc = plat::reg_query_value(key, name, t, bytes);
    // A missing value returns -1 without any message. Only the store's other errors are printed.
    if (rc == plat::ERR_FILE_NOT_FOUND) return -1;
    if (rc != plat::ERR_SUCCESS) {
        std::printf("Line:%d index = %d, ret = %d, ValueLen = %d", 70, 0, int(rc), int(name.size()));
        return -1;
    }
    // Both out-pointers may be null, which makes the call an existence test only.
    if (type) *type = t;
    if (data) *data = std::move(bytes);
    return 0;
}

bool reg_render_value(uint32_t type, std::span<const uint8_t> data, std::string& out) {
    out.clear();
    switch (type) {
    case plat::REG_NONE:
        return false;
    case plat::REG_SZ:
    case plat::REG_EXPAND_SZ:
    case plat::REG_LINK:
        out = plat::reg_sz_text(data);
        return true;
    case plat::REG_BINARY:
    // A resource list is shown as hex bytes, the same as binary data.
    case REG_RESOURCE_LIST:
        out = hex_bytes(data);
        return true;
    case plat::REG_DWORD:
    case plat::REG_DWORD_BIG_ENDIAN: {
        auto v = number(type, data);
        if (!v) return false;
        out = std::to_string(*v);
        return true;
    }
    case plat::REG_MULTI_SZ:
        // The list's strings are appended one after another between "{ " and "}", with nothing
        // between them.
        out = "{ ";
        for (const auto& s : list_strings(data)) out += s;
        out += "}";
        return true;
    // This type succeeds with out left empty.
    case REG_FULL_RESOURCE_DESCRIPTOR:
        return true;
    default:
        std::printf("*** ERROR: Unknown key type. %d\n", int(type));
        return false;
    }
}

int reg_value_text(std::string_view /*key_text*/, std::string_view name, plat::reg_key key, std::string& out) {
    std::vector<uint8_t> data;
    uint32_t type = 0;
    out.clear();
    if (reg_find_value(name, key, &data, &type) < 0) return -1;
    return reg_render_value(type, data, out) ? 0 : -1;
}

void print_typed_value(uint32_t type, std::span<const uint8_t> data) {
    // A number too short to be one is shown as the bytes it has.
    if ((type == plat::REG_DWORD || type == plat::REG_DWORD_BIG_ENDIAN) && data.size() < 4) type = plat::REG_BINARY;
    switch (type) {
    case plat::REG_NONE:
        std::printf("REG_NONE: No defined value type.\n");
        break;
    case plat::REG_SZ:
        std::printf("REG_SZ: A null-terminated Unicode string.\n\"%s\"\n", plat::reg_sz_text(data).c_str());
        break;
    case plat::REG_EXPAND_SZ:
        std::printf("REG_EXPAND_SZ: environment variable refernce.\n\"%s\"\n", plat::reg_sz_text(data).c_str());
        break;
    case plat::REG_BINARY:
        std::printf("REG_BINARY: Freeform binary data.\n%s\n", hex_bytes(data).c_str());
        break;
    case plat::REG_DWORD:
        // The conversion to REG_BINARY above makes sure number() has four bytes here, so
        // dereferencing its result is defined.
        std::printf("REG_DWORD: A 32 bit number.\n%d\n", int(*number(type, data)));
        break;
    case plat::REG_DWORD_BIG_ENDIAN:
        std::printf("REG_DWORD_BIG_ENDIAN: 32 bit big endian format.\n%d\n", int(*number(type, data)));
        break;
    case plat::REG_LINK:
        std::printf("REG_LINK: A Unicode symbolic link.\n%s\n", plat::reg_sz_text(data).c_str());
        break;
    case plat::REG_MULTI_SZ:
        std::printf("REG_MULTI_SZ: An array of null-terminated strings.\n{ ");
        for (const auto& s : list_strings(data)) std::printf("\"%s\"  ", s.c_str());
        std::printf("}\n");
        break;
    case REG_RESOURCE_LIST:
        std::printf("REG_RESOURCE_LIST: A device-driver resource list.\n%s\n", hex_bytes(data).c_str());
        break;
    case REG_FULL_RESOURCE_DESCRIPTOR:
        std::printf("REG_FULL_RESOURCE_DESCRIPTOR: res list in hw descr.\n");
        break;
    default:
        std::printf("*** ERROR: Unknown key type. %d\n", int(type));
        break;
    }
}

int reg_set_value(plat::reg_key parent, std::string_view subkey, std::string_view name, std::string_view value,
                  bool binary) {
    // The existing value's type is read and the new value written in one
    // transaction, so that a writer in between cannot change the type under us.
    plat::RegWriteTransaction txn;
    // A transaction or key that cannot be had returns -1 before anything is printed.
    if (txn.status() != plat::ERR_SUCCESS) return -1;
    plat::reg_key key;
    if (plat::reg_create_key(parent, subkey, key) != plat::ERR_SUCCESS) return -1;
    uint32_t type = binary ? plat::REG_BINARY : plat::REG_SZ;
    uint32_t old_type = 0;
    std::vector<uint8_t> old;
    uint32_t rc = plat::reg_query_value(key, name, old_type, old);
    // An existing value keeps its type. For example, a REG_DWORD value given the text "7" is
    // written as the four bytes 07 00 00 00.
    if (rc == plat::ERR_SUCCESS) type = old_type;
    // Any query error other than not-found skips the write and is reported below with its own
    // code.
    if (rc == plat::ERR_SUCCESS || rc == plat::ERR_FILE_NOT_FOUND) {
        auto bytes = value_bytes(type, value, binary);
        // Text that has no form in the type is reported as 13.
        rc = bytes ? plat::reg_set_value(key, name, type, *bytes) : kInvalidData;
        // The transaction is committed only after the write succeeded. A commit failure is
        // reported like a write failure.
        if (rc == plat::ERR_SUCCESS) rc = txn.commit();
    }
    // The key is closed on every path once it was created, whether or not the write succeeded.
    plat::reg_close_key(key);
    if (rc != plat::ERR_SUCCESS) {
        std::printf("*** ERROR: %d from RegSetValueEx\n", int(rc));
        return -1;
    }
    return 0;
}
