/*
 * A process-wide atom table under one mutex: names compare without ASCII case, and adding a known
 * name only counts another reference. A new name takes the lowest free number from kFirstAtom up.
 * Deleting drops one reference and frees the number at zero. Each name look-up is a linear scan
 * over the table.
 */
#include "platform/atom.h"

#include <map>
#include <mutex>

#include "platform/ascii.h"

namespace plat {

namespace {

// Atoms run from 0xC000 to 0xFFFF, so at most 16384 names are held at once; 0 means failure.
constexpr ATOM kFirstAtom = 0xC000;
constexpr std::size_t kMaxAtomName = 255;

struct Entry {
    std::string name;
    unsigned refs = 0;
};

std::mutex g_mu;
std::map<ATOM, Entry> g_atoms;

// Caller holds g_mu.
ATOM find_locked(std::string_view name) {
    std::string key = ascii_lower(name);
    for (const auto& [atom, e] : g_atoms)
        if (ascii_lower(e.name) == key) return atom;
    return 0;
}

}  // namespace

ATOM global_add_atom(std::string_view name) {
    if (name.empty() || name.size() > kMaxAtomName) return 0;
    std::lock_guard lock(g_mu);
    // A name already held, in any case, keeps its first spelling and gains a reference.
    if (ATOM a = find_locked(name)) {
        ++g_atoms[a].refs;
        return a;
    }
    // A number freed by delete is taken again before any higher one.
    for (uint32_t a = kFirstAtom; a <= 0xFFFF; ++a) {
        if (!g_atoms.count(ATOM(a))) {
            g_atoms[ATOM(a)] = Entry{std::string(name), 1};
            return ATOM(a);
        }
    }
    return 0;
}

ATOM global_find_atom(std::string_view name) {
    std::lock_guard lock(g_mu);
    return find_locked(name);
}

ATOM global_delete_atom(ATOM atom) {
    std::lock_guard lock(g_mu);
    auto it = g_atoms.find(atom);
    // An unknown atom is handed back as the failure; 0 means it was released.
    if (it == g_atoms.end()) return atom;
    if (--it->second.refs == 0) g_atoms.erase(it);
    return 0;
}

std::optional<std::string> global_get_atom_name(ATOM atom) {
    std::lock_guard lock(g_mu);
    auto it = g_atoms.find(atom);
    if (it == g_atoms.end()) return std::nullopt;
    return it->second.name;
}

}  // namespace plat
