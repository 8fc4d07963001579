// The folders an install writes into, remembered for the operation: the last
// few kept open while their entries arrive, those known to exist, and those
// an uninstall has already noted. A file then costs no walk from the drive's
// root; only a folder met for the first time is looked up by its path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/folder_batch.h"

// Entries of one folder come together; a few kept open cover the packages
// that interleave a folder's files with its subfolders'.
inline constexpr std::size_t FP_KEPT_FOLDERS = 8;

struct fp_folders {
    // A folder held open beneath the drive's root, and its text.
    struct held : plat::HeldFolder {
        std::string path;  // the folder's text as the entries name it
    };
    // The last used at the back. Shared: a caller keeps its folder open
    // while it writes there, whatever the list does meanwhile.
    std::vector<std::shared_ptr<held>> recent;
    std::unordered_set<std::string> known;   // folder texts known to exist
    std::unordered_set<std::string> noted;   // folders an uninstall noted
    // Files are made in batches: a kept folder's names and place are checked
    // once per batch.
    plat::FolderBatch batch;

    // Forgets everything: the tree may have changed behind the operation
    // (a script ran).
    void clear() {
        batch.end();
        recent.clear();
        known.clear();
        noted.clear();
    }
};
