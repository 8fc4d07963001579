// The engine's name set and name map: the entries already written or
// installed as links, the directories made and the directories swept.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct fp_name_entry {
    std::string name;
    uint32_t device = 0;
    uint32_t inode = 0;
};
struct fp_name_table {
    std::array<std::vector<fp_name_entry>, 23> buckets;
    void clear() {
        for (auto& b : buckets) b.clear();
    }
};

// The name set and map of 23 buckets chosen by (inode & 0xFFFF) % 23, names
// compared bytewise. hset_add: 1 when present, else 0 after storing a copy.
// hmap_add: the stored name when present, else NULL after storing the name,
// device and inode.
int hset_add(fp_name_table* set, std::string_view name, uint32_t inode);
void hset_free(fp_name_table* set);
const std::string* hmap_add(fp_name_table* map, std::string_view name, uint32_t device, uint32_t inode);
void hmap_free(fp_name_table* map);
