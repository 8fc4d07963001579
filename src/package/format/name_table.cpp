/*
 * Stores names in buckets picked by inode. hset_add and hmap_add scan one bucket for the same
 * bytes and append a copy only when the name is absent; the free functions empty every bucket.
 */
#include "package/format/name_table.h"

int hset_add(fp_name_table* set, std::string_view name, uint32_t inode) {
    // Inode 70000 gives 70000 & 0xFFFF = 4464, and 4464 % 23 = 2, so the name goes to bucket 2.
    auto& bucket = set->buckets[(inode & 0xFFFF) % set->buckets.size()];
    for (const fp_name_entry& e : bucket)
        if (e.name == name) return 1;
    bucket.push_back(fp_name_entry{std::string(name), 0, inode});
    return 0;
}

void hset_free(fp_name_table* set) { set->clear(); }

const std::string* hmap_add(fp_name_table* map, std::string_view name, uint32_t device, uint32_t inode) {
    auto& bucket = map->buckets[(inode & 0xFFFF) % map->buckets.size()];
    for (const fp_name_entry& e : bucket)
        if (e.name == name) return &e.name;
    bucket.push_back(fp_name_entry{std::string(name), device, inode});
    return nullptr;
}

void hmap_free(fp_name_table* map) { map->clear(); }
