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
// names them: at most kMaxHeld, and a quarter of the process's descriptor
// limit among all of them in the process, the least recently used let go
// first (its batch ended). Memory stays bounded whatever the number of
// folders an archive names.
class HeldFolders {
public:
    static constexpr std::size_t kMaxHeld = 1024;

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
    std::size_t room_;       // descriptors the process's held folders may have
    std::list<Held> held_;   // the most recently used first
    std::unordered_map<std::string_view, std::list<Held>::iterator> by_key_;  // keys: those of held_
};

}  // namespace plat
