// The registry: a persistent tree of keys holding typed values, shared by every
// process of the system (the agent and the tools that package scripts run).
// Stored in the SQLite database named by KVE_REGISTRY (default
// "/var/lib/kve/registry.db").
//
// Key paths use '\' between names; key and value names compare without regard
// to ASCII case and keep the case they were created with. Results are Win32
// error codes: 0 success, 2 not found, 5 access denied, 6 invalid handle,
// 87 invalid parameter, 234 more data, 259 no more items, 1016 store failure.
// Values keep NT's byte form: texts with their NUL, REG_DWORD little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace plat {

using reg_key = uint32_t;

inline constexpr reg_key HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr reg_key HKEY_CURRENT_USER = 0x80000001u;
inline constexpr reg_key HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr reg_key HKEY_USERS = 0x80000003u;
inline constexpr reg_key HKEY_CURRENT_CONFIG = 0x80000005u;

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_LINK = 6;
inline constexpr uint32_t REG_MULTI_SZ = 7;

inline constexpr uint32_t ERR_KEY_DELETED = 1018;
inline constexpr uint32_t ERR_REGISTRY_IO_FAILED = 1016;

// Opens an existing key below parent (a root or an open key). An empty subkey
// opens parent itself again.
uint32_t reg_open_key(reg_key parent, std::string_view subkey, reg_key& out);
// Opens a key, creating it and every missing parent. created (optional) tells
// whether the key itself was new.
uint32_t reg_create_key(reg_key parent, std::string_view subkey, reg_key& out, bool* created = nullptr);
uint32_t reg_close_key(reg_key key);

// Like RegQueryValueEx: type and size are optional; data null asks for the
// size; a buffer that is too small gives 234 with *size set to what is needed.
uint32_t reg_query_value(reg_key key, std::string_view name, uint32_t* type, void* data, uint32_t* size);
// The whole value in one call.
uint32_t reg_query_value(reg_key key, std::string_view name, uint32_t& type, std::vector<uint8_t>& data);
// Creates or replaces a value; a replaced value keeps its place in the order.
uint32_t reg_set_value(reg_key key, std::string_view name, uint32_t type, std::span<const uint8_t> data);
uint32_t reg_delete_value(reg_key key, std::string_view name);
// Deletes a key and its values; as on NT, a key that has subkeys is refused (5).
uint32_t reg_delete_key(reg_key parent, std::string_view subkey);

// Subkeys in order of their names without regard to case; values in the order
// they were made. 259 past the end.
uint32_t reg_enum_key(reg_key key, uint32_t index, std::string& name);
uint32_t reg_enum_value(reg_key key, uint32_t index, std::string& name, uint32_t* type,
                        std::vector<uint8_t>* data);

struct RegKeyInfo {
    uint32_t subkeys = 0;
    uint32_t max_subkey_len = 0;  // characters, no NUL
    uint32_t values = 0;
    uint32_t max_value_name_len = 0;
    uint32_t max_value_len = 0;   // bytes
};
uint32_t reg_query_info_key(reg_key key, RegKeyInfo& info);

// Holds one write transaction of the store open across several calls, so that
// a caller can read a value and write what it made of it without another
// process (or thread) changing the store in between. The calls made inside it
// join it; it rolls back unless committed. One opened inside another is a
// part of it that can be undone alone. A handle to a key made inside a
// transaction that is then rolled back must not be used again.
class RegWriteTransaction {
public:
    RegWriteTransaction();
    ~RegWriteTransaction();
    RegWriteTransaction(const RegWriteTransaction&) = delete;
    RegWriteTransaction& operator=(const RegWriteTransaction&) = delete;
    // 0 when the transaction is open, else the error that kept it shut.
    uint32_t status() const { return status_; }
    uint32_t commit();

private:
    uint32_t status_ = 0;
    bool open_ = false, nested_ = false;
};

// Holds one read transaction of the store open across several calls that
// only read: they all see one state of the store, and a long listing takes
// the store's locks once instead of at every step. Inside a write transaction
// it adds nothing.
class RegReadTransaction {
public:
    RegReadTransaction();
    ~RegReadTransaction();
    RegReadTransaction(const RegReadTransaction&) = delete;
    RegReadTransaction& operator=(const RegReadTransaction&) = delete;

private:
    bool open_ = false;
};

// Byte forms as NT stores them.
std::vector<uint8_t> reg_sz_bytes(std::string_view text);  // text + NUL
std::vector<uint8_t> reg_dword_bytes(uint32_t value);      // little-endian
std::vector<uint8_t> reg_multi_sz_bytes(std::span<const std::string> texts);
// Text of a REG_SZ / REG_EXPAND_SZ value: the bytes up to the first NUL.
std::string reg_sz_text(std::span<const uint8_t> data);

}  // namespace plat
