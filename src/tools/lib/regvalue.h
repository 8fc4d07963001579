// The registry value routines of the registry tools: find a value by name,
// render it as text by its type, print it with its type's description, and
// write one keeping the type of a value already there. Diagnostics go to
// standard output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// Value types beyond the store's named ones.
inline constexpr uint32_t REG_RESOURCE_LIST = 8;
inline constexpr uint32_t REG_FULL_RESOURCE_DESCRIPTOR = 9;

// One look-up of the value called name (ASCII case ignored) in key. 0 when
// found, with its type and, when data is given, its bytes; -1 when the key has
// no such value, or after printing why the store could not answer.
int reg_find_value(std::string_view name, plat::reg_key key, std::vector<uint8_t>* data, uint32_t* type);

// The text of a value by its type. Strings end at their first NUL or the
// data's end; numbers need four bytes; REG_DWORD_BIG_ENDIAN is read
// big-endian. false for REG_NONE, a short number, and an unknown type (the
// last also printing "*** ERROR: Unknown key type. <type>").
bool reg_render_value(uint32_t type, std::span<const uint8_t> data, std::string& out);

// Finds value name in key and renders it: 0, or -1 when it is missing or
// does not render.
int reg_value_text(std::string_view key_text, std::string_view name, plat::reg_key key, std::string& out);

// Prints a value's description line and its data line as the key listing
// shows them.
void print_typed_value(uint32_t type, std::span<const uint8_t> data);

// Creates or opens subkey below parent (an empty subkey: parent itself) and
// writes value name, all in one write transaction. The type is that of a
// value already there, else REG_BINARY for binary data, else REG_SZ. Text
// becomes the bytes of that type: a string with its NUL, a list with its
// second NUL, a decimal number in four bytes; binary data is stored as given,
// and must be four bytes for a number type. 0, or -1 when the key cannot be
// had or the value cannot be written (after "*** ERROR: <code> from
// RegSetValueEx", 13 for data that does not fit the type).
int reg_set_value(plat::reg_key parent, std::string_view subkey, std::string_view name, std::string_view value,
                  bool binary);
