// The names of a folder too big for a NameSet (name_set.h), for the path
// layer only: of each name, the hash of its form folded to ASCII lower case
// and where the folder's listing reaches it. Sixteen bytes a name, however
// long the names: a name whose hash is absent is not in the folder, and one
// whose hash is present is looked for at those places of the listing only.
//
// The hash is keyed per process, so that names made to collide elsewhere do
// not collide here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace plat::detail {

class NameSummary {
public:
    struct Entry {
        uint64_t hash;
        // The listing position (as a directory seek takes it) from which
        // the next entry read is this name.
        uint64_t at;
    };

    static uint64_t hash(std::string_view name);

    // While the folder is read: each name in turn, then seal once.
    void add(std::string_view name, uint64_t at) { entries_.push_back({hash(name), at}); }
    void seal();

    // Every entry whose name hashes to hash (none: no such name).
    std::span<const Entry> matches(uint64_t hash) const;
    bool contains(std::string_view name) const { return !matches(hash(name)).empty(); }
    std::size_t size() const { return entries_.size(); }
    // The memory it holds.
    std::size_t bytes() const { return entries_.capacity() * sizeof(Entry); }

private:
    std::vector<Entry> entries_;  // by hash once sealed
};

}  // namespace plat::detail
