// Folders held open while many entries are made in them (archive extraction,
// package installs), and the batches in which their kept names are trusted.
//
// Looking a new name up in a folder compares it, without regard to case,
// with the folder's kept names, and those are current only while the
// folder's status is unchanged: one status query before the look-up and one
// after the entry is made. In a batch, a folder's names found current at its
// first look-up answer every later look-up there, this process's own new
// entries noted into them, and the folder's status is taken once when the
// batch ends. A batch ends after kBatchEntries entries or kBatchMillis
// milliseconds, whichever comes first, and whenever its owner ends it; a name
// someone else makes in the folder meanwhile is seen by the next batch (an
// entry made under another spelling of it lands beside it, as one made
// between a look-up and its link always could).
//
// At a batch's end the kept names of a folder it wrote to take the folder's
// status only when nothing but the batch's own entries changed its names.
// From before the look-up that first trusts them, a folder is watched for
// names made, removed or renamed (inotify; the watch stays while the
// FolderBatch lives, for the last kMaxWatches folders used), and every change
// a batch sees must be one it noted as its own. Any other change, or one that
// cannot be known (no watch, events lost), has the names read again before
// they are trusted, in this process and in the next batch.
//
// Callers also check each folder's place once per batch (held_folder_at): a
// folder held open and moved elsewhere meanwhile receives at most one
// batch's entries before it is looked up by its path again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"
#include "platform/unique_fd.h"

namespace plat {

struct HeldFolder {
    UniqueFd fd;        // O_PATH, beneath its drive's root
    int new_mode = -1;  // the permission bits a new file gets here, once learnt
    // The batch in which its kept names were found current, and its status then.
    uint64_t trusted_in = 0;
    struct stat stamp {};
    // The batch in which its place was last checked (held_folder_at).
    uint64_t placed_in = 0;
    // The FolderBatch whose watch sees changes to its names, and the watch.
    uint64_t watched_by = 0;
    int watch = -1;
};

class FolderBatch {
public:
    static constexpr unsigned kBatchEntries = 64;
    static constexpr int64_t kBatchMillis = 100;
    // Folders watched at once (a watch of a folder costs the kernel a walk
    // of its cached entries when it is made: it is kept, not made per batch).
    static constexpr std::size_t kMaxWatches = 64;

    FolderBatch();
    ~FolderBatch();
    FolderBatch(const FolderBatch&) = delete;
    FolderBatch& operator=(const FolderBatch&) = delete;

    // One more entry is about to be made: a full or old batch ends first,
    // and a new one begins.
    void next();
    // Ends the batch now: the status of every folder it added names to is
    // taken, and the next look-up checks each folder again.
    void end();
    // Unique among every batch of the process.
    uint64_t id() const { return id_; }

    // This process added a name to the folder in this batch (FileUpdate).
    void note_changed(std::shared_ptr<HeldFolder> folder);
    // This process makes, renames or removes the entry name in the folder
    // (FileUpdate: the target and its temporary names): a change of that name
    // in this batch is the batch's own.
    void note_own(const HeldFolder& folder, std::string_view name);

    // For lookup_in_folder: the folder's names may be trusted from the next
    // look-up on, so changes to them are watched from now on (watch); they
    // were found current, as of folder.stamp (note_trusted).
    void watch(HeldFolder& folder);
    void note_trusted(const HeldFolder& folder);

private:
    // One watched folder: the names this batch changed there itself, and
    // whether anything else changed there since the last batch ended.
    struct Watch {
        int wd = -1;
        uint64_t used_in = 0;  // the last batch that looked into it
        bool known = false;    // dev and ino set: its names were trusted
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<std::string> own;
        bool foreign = false;
    };
    Watch* watch_of(const HeldFolder& folder);
    // Reads what the watches saw since the last call. false when changes may
    // have been missed (events lost, or no watching at all).
    bool read_changes();

    uint64_t owner_ = 0;  // this object among every FolderBatch of the process
    uint64_t id_ = 0;
    unsigned entries_ = 0;
    int64_t began_ms_ = 0;
    std::vector<std::shared_ptr<HeldFolder>> changed_;
    UniqueFd changes_;  // the inotify instance, made when first needed
    bool changes_tried_ = false;
    std::vector<Watch> watches_;
};

// One name in the held folder, as lookup_in_folder (path.h) finds it: once
// the folder's kept names were found current in the batch, they answer
// later look-ups there without a status query.
std::optional<FolderEntry> lookup_in_folder(HeldFolder& folder, std::string_view name, FolderBatch& batch);

// Whether path (a text resolved as every path is, beneath its drive's root)
// still names the folder held open, as checked once per batch: false when
// the folder was moved, removed or replaced, or the text leads nowhere.
bool held_folder_at(HeldFolder& folder, std::string_view path, const FolderBatch& batch);

}  // namespace plat
