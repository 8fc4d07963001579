// A folder's names as the case-insensitive look-up keeps them, for the path
// layer only: each name under its form folded to ASCII lower case, with the
// smallest existing spelling (byte-wise) as the answer.
//
// Folders of many files are common (100,000 and more): the names are stored
// once, end to end in one block, and found through an open-addressed table
// of their offsets, about a fifth of what a map of strings takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::detail {

class NameSet {
public:
    // The kept spelling of name, whatever its case; nullopt when none.
    std::optional<std::string_view> find(std::string_view name) const;
    // An existing name; another spelling of a kept one wins when it is
    // smaller byte-wise.
    void add(std::string_view name);
    bool contains(std::string_view name) const { return find(name).has_value(); }
    std::size_t size() const { return count_; }
    // The memory it holds.
    std::size_t bytes() const { return text_.capacity() + slots_.capacity() * sizeof(uint64_t); }

private:
    static uint64_t folded_hash(std::string_view name);
    std::string_view at(uint64_t slot) const;
    // The slot that holds name, or the empty one where it would go.
    std::size_t probe(std::string_view name, uint64_t hash) const;
    void grow();

    std::string text_;  // every name, each followed by a NUL
    // The high half of a name's hash, then 1 + its offset in text_ (names
    // are compared only where the hashes agree); 0 for an empty slot.
    std::vector<uint64_t> slots_;
    std::size_t count_ = 0;
};

}  // namespace plat::detail
