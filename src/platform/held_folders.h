// The folders an extraction or an install holds open while entries are made
// in them (folder_batch.h), found by the text that names them.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/folder_batch.h"
#include "platform/unique_fd.h"

namespace plat {

// The folders an extraction or an install holds open, by the text that
// names them, the least recently used let go first (its batch ended): at
// most kMaxHeld in one set. Every set in the process shares one room, so
// that hundreds of installs at once never run the process out of
// descriptors: a quarter of the descriptor limit, and never more than what
// is left of it once an eighth is kept for the rest of the process, its
// part for pending replacements (replace_batch.h) and kFixedPerOwner for
// each set alive (its owner's connections, its file, the
// folder it writes in). A set with others beside it keeps at most its fair
// share of the room (the room over the sets alive), and gives back what it
// holds above that as it holds more. Whatever is left, a set always holds
// the folder it was just given (counted among its fixed descriptors): with
// no room, an install goes on folder by folder, each looked up by its path.
// Memory stays bounded whatever the number of folders an archive names.
class HeldFolders {
public:
    static constexpr std::size_t kMaxHeld = 1024;
    // Descriptors each set's owner may have open besides the folders it
    // holds beyond one: the connection it serves and a bulk stream, the
    // file being written and its folder, a list file, its share of the
    // change watch, a script's pipe, and the folders a walk by path opens.
    static constexpr std::size_t kFixedPerOwner = 10;

    explicit HeldFolders(FolderBatch& batch);
    ~HeldFolders();
    HeldFolders(const HeldFolders&) = delete;
    HeldFolders& operator=(const HeldFolders&) = delete;

    // The folder held for key, now the most recently used; nullptr when none.
    std::shared_ptr<HeldFolder> find(std::string_view key);
    // Holds fd, the folder key names, just found by its path.
    std::shared_ptr<HeldFolder> hold(std::string_view key, UniqueFd fd);
    void forget(std::string_view key);
    void forget(const HeldFolder& folder);
    void clear();
    std::size_t size() const { return held_.size(); }

private:
    struct Held {
        std::string key;
        std::shared_ptr<HeldFolder> folder;
    };
    void let_go(std::list<Held>::iterator it);

    FolderBatch& batch_;
    std::size_t limit_;      // the process's descriptor limit when the set was made
    std::list<Held> held_;   // the most recently used first
    std::unordered_map<std::string_view, std::list<Held>::iterator> by_key_;  // keys: those of held_
};

}  // namespace plat
