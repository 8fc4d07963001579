// Global atoms: short names stood for by 16-bit numbers, shared by every
// window of the process (the DDE conversation names its application and topic
// with them). Names compare without regard to ASCII case; each add counts a
// reference and each delete drops one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

using ATOM = uint16_t;

// The atom of name (0xC000..0xFFFF), added or with one more reference; 0 when
// the name is empty or longer than 255 characters, or the table is full.
ATOM global_add_atom(std::string_view name);
// The atom of name without adding a reference; 0 when there is none.
ATOM global_find_atom(std::string_view name);
// Drops one reference; the atom goes with its last. Returns 0 (as Win32 does)
// on success, the atom itself when it is unknown.
ATOM global_delete_atom(ATOM atom);
// The name as it was first added; nullopt for an unknown atom.
std::optional<std::string> global_get_atom_name(ATOM atom);

}  // namespace plat
