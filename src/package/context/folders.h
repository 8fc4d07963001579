// The folders an install writes into, remembered for the operation: those
// kept open while their entries arrive, those known to exist otherwise, and
// those an uninstall has already noted. A file then costs no walk from the drive's
// root; only a folder met for the first time is looked up by its path. And
// the files that replace existing ones, waiting to go in place together
// (package/context/replacements.h).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

#include "platform/held_folders.h"
#include "platform/replace_batch.h"

// Such folder texts remembered at once; past it they are met anew (memory
// stays bounded whatever a package names).
inline constexpr std::size_t FP_KNOWN_FOLDERS = 65536;

struct fp_folders {
    // Files are made in batches: a kept folder's names and place are checked
    // once per batch of its entries.
    plat::FolderBatch batch;
    // The folders kept open, by their texts as the entries name them, the
    // least recently used let go first. Shared: a caller keeps its folder
    // open while it writes there, whatever the set does meanwhile.
    plat::HeldFolders held{batch};
    // Folder texts known to exist that cannot be kept open (not folders,
    // or refused): the writes there will say why.
    std::unordered_set<std::string> known;
    std::unordered_set<std::string> noted;   // folders an uninstall noted
    // Files written over existing ones, put in place after one sync for all
    // of them (after the folders above: they may still use them).
    plat::ReplaceBatch replaced;
    // Set while a file written must be in place when its write returns (the
    // copy a backup falls back on, which the entry's own file then replaces).
    bool commit_at_once = false;

    void note_known(std::string_view folder) {
        if (known.size() >= FP_KNOWN_FOLDERS) known.clear();
        known.emplace(folder);
    }

    // Forgets everything: the tree may have changed behind the operation
    // (a script ran).
    void clear() {
        held.clear();  // every batch ended
        batch.end();
        known.clear();
        noted.clear();
    }
};
