// Folders held open while many entries are made in them (archive extraction,
// package installs), and the batches in which their kept names are trusted.
//
// Looking a new name up in a folder compares it, without regard to case,
// with the folder's kept names, and those are current only while the
// folder's status is unchanged: one status query before the look-up and one
// after the entry is made. Entries are made in batches instead, each held
// folder counting its own: in a folder's batch, its names found current at
// its first look-up answer every later look-up there, this process's own new
// entries noted into them, and the folder's status is taken once when its
// batch ends. A folder's batch ends after kBatchEntries of its entries, when
// the folder is let go, and whenever the owner ends every batch
// (FolderBatch::end); entries spread over many folders thus cost each
// folder one check per batch of its own entries, in whatever order they
// come.
//
// A folder is watched for names made, removed or renamed (inotify), from
// before the look-up that first trusts its names; the watch stays while the
// FolderBatch lives and the folder is held, for at most kMaxWatches folders
// (one not used lately unwatched first). Every FolderBatch of the process
// shares one inotify instance, made when first needed and never closed
// (closing one waits for the kernel for milliseconds): each adds and
// removes its own watches, two watching one folder share the kernel's
// watch, and the changes read by any of them are handed to every batch
// watching that folder, each deciding for itself what was its own. The
// watches of the whole process stay within a budget well under what the
// kernel allows the user (other programs of the user need theirs); a
// folder without a watch has its names read again at each batch.
//
// Names trusted for kBatchMillis milliseconds are confirmed before the next
// look-up: they stay trusted only while every change the watch saw was one
// the batch noted as its own, else the batch ends there. At the end of a
// batch the kept names take the folder's status on the same condition; any
// other change, or one that cannot be known (no watch, events lost), has
// the names read again before they are trusted, in this process and in the
// next batch. A change a watch saw is never let go without the folder's
// names being forgotten, whether the folder's batch ends, its watch goes or
// the FolderBatch does. So a name someone else makes in a folder is
// matched under another spelling within about kBatchMillis (an entry made
// under another spelling meanwhile lands beside it, as one made between a
// look-up and its link always could). A folder this process has just made
// is no exception: its names are read at its first look-up, after its
// watch began, like any other folder's.
//
// Callers also check each folder's place once per batch of its own
// (held_folder_at): a folder held open and moved elsewhere meanwhile
// receives at most the rest of one batch of its entries (kBatchEntries)
// before it is looked up by its path again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/path.h"
#include "platform/unique_fd.h"

namespace plat {

struct HeldFolder {
    UniqueFd fd;        // O_PATH, beneath its drive's root
    int new_mode = -1;  // the permission bits a new file gets here, once learnt
    // Its batch: unique among every batch of the process (0 before its
    // first), the owner's round it belongs to, its entries so far, the
    // entry last counted, and when its names were last confirmed.
    uint64_t batch = 0;
    uint64_t round = 0;
    unsigned entries = 0;
    uint64_t entry = 0;
    int64_t confirmed_ms = 0;
    // Its identity, once taken (held_folder_at).
    dev_t dev = 0;
    ino_t ino = 0;
    // The batch in which its kept names were found current, and its status then.
    uint64_t trusted_in = 0;
    struct stat stamp {};
    // The batch in which its place was last checked (held_folder_at).
    uint64_t placed_in = 0;
    // Names were added to it in its batch (FileUpdate).
    bool changed = false;
    // Where its FolderBatch lists it while its batch has work to end.
    std::size_t listed_at = SIZE_MAX;
    // The FolderBatch whose watch sees changes to its names, the watch and
    // where that FolderBatch keeps it.
    uint64_t watched_by = 0;
    int watch = -1;
    std::size_t watch_slot = 0;
};

class FolderBatch {
public:
    static constexpr unsigned kBatchEntries = 64;
    static constexpr int64_t kBatchMillis = 100;
    // Folders watched at once (a watch of a folder costs the kernel a walk
    // of its cached entries when it is made: it is kept, not made per
    // batch); fewer where the kernel allows the user few watches or many
    // batches watch at once.
    static constexpr std::size_t kMaxWatches = 1024;

    FolderBatch();
    ~FolderBatch();
    FolderBatch(const FolderBatch&) = delete;
    FolderBatch& operator=(const FolderBatch&) = delete;

    // One more entry is about to be made, in a folder still to be found.
    void next() { ++entry_; }
    // The entry's folder: counted in its batch once per entry, its batch
    // ended first when full (or its names, due to be confirmed, were
    // changed by another), and a new one begun. Returns whether its place
    // was checked in its batch (held_folder_at) already.
    bool enter(HeldFolder& folder);
    // The folder was just found by its path: it is in place in its batch.
    void note_placed(HeldFolder& folder);
    // Ends every folder's batch now: the status of each folder it added
    // names to is taken, and the next look-up checks each folder again.
    void end();
    // The folder is no longer held (HeldFolders): its batch ends, its watch goes.
    void release(HeldFolder& folder);
    // Every folder is let go at once: every batch ends (end), and every
    // watch of this FolderBatch goes (the process's instance stays).
    void release_all();

    // This process added a name to the folder in its batch (FileUpdate).
    void note_changed(const std::shared_ptr<HeldFolder>& folder);
    // This process makes, renames or removes the entry name in the folder
    // (FileUpdate: the target and its temporary names): a change of that name
    // in the folder's batch is the batch's own.
    void note_own(const HeldFolder& folder, std::string_view name);

    // For lookup_in_folder: the folder's names may be trusted from the next
    // look-up on, so changes to them are watched from now on (watch); they
    // were found current, as of folder->stamp (note_trusted).
    void watch(HeldFolder& folder);
    void note_trusted(const std::shared_ptr<HeldFolder>& folder);

    // The process's watches (every FolderBatch together), for tests.
    static std::size_t process_watches();

private:
    // The process's inotify instance and who watches what (folder_batch.cpp).
    struct Shared;

    // One watched folder: whether anything but the batch's own entries
    // changed its names since its last batch ended. foreign is set by
    // whichever batch reads the changes, under Shared's lock; the rest is
    // the owner's, changed under that lock too (other batches look the
    // watches up there).
    struct Watch {
        int wd = -1;  // -1: a free slot
        bool used = false;
        bool foreign = false;
        // The folder's identity, taken when the watch was made.
        dev_t dev = 0;
        ino_t ino = 0;
    };
    // A name this process changes in a watched folder, not yet seen among
    // the changes read (its text in own_names_).
    struct Own {
        int wd;
        uint32_t at, size;
    };
    Watch* watch_of(const HeldFolder& folder);
    // Takes the watch's mark of a change by another (under the lock); the
    // folder's names are forgotten when there was one.
    bool take_foreign(Watch& w);
    // Every folder's batch ended: names found changed by another are not
    // kept as they were (take_foreign for every watch at once).
    void settle_all();
    // Removes the watch in slot (the caller holds Shared's lock).
    void unwatch_locked(std::size_t slot);
    void unwatch(std::size_t slot);
    // Every watch of this FolderBatch goes.
    void unwatch_all();
    // Reads what the process's watches saw since they were last read;
    // changes that may have been missed (events lost) count as foreign to
    // every watch.
    void read_changes();
    // A change the instance reported for a folder this batch watches (the
    // caller holds Shared's lock).
    void take_change(uint32_t mask, int wd, std::string_view name);
    // Changes to that folder may have been missed (under the lock).
    void mark_foreign(int wd);
    // The watches this batch may hold now: its share of the process's budget.
    std::size_t watch_room() const;
    // The folder's names, trusted since f.confirmed_ms, are still current
    // (nothing but the batch's own entries changed them): true, as of now.
    bool confirm(HeldFolder& f, int64_t now);
    // The folder's batch has work to end (its names were trusted).
    void list(const std::shared_ptr<HeldFolder>& folder);
    // Ends the folder's batch: its kept names take its status, or are
    // forgotten. Returns the folder while it was listed, and whether the
    // names were found current (now: the status they then stand for).
    std::shared_ptr<HeldFolder> end_of(HeldFolder& folder, bool& current, struct stat& now);

    uint64_t owner_ = 0;  // this object among every FolderBatch of the process
    uint64_t round_ = 0;  // begun anew by end()
    uint64_t entry_ = 0;
    int64_t read_ms_ = -1;  // when the changes were last read for a confirmation
    // The folders whose batches have work to end.
    std::vector<std::shared_ptr<HeldFolder>> listed_;
    // The watches in slots, found by their descriptors; past the room, the
    // slot of one not used since the hand last passed it is taken. Changed
    // by the owner under Shared's lock (other batches look them up there).
    std::vector<Watch> watches_;
    std::vector<std::size_t> free_;
    std::size_t hand_ = 0;
    std::size_t watching_ = 0;  // slots in use
    std::unordered_map<int, std::size_t> by_wd_;
    // The own changes since this batch last read the changes, in the order
    // they were made (the order their events come in), and how many were
    // seen; under Shared's lock (any batch may read the changes).
    std::vector<Own> own_;
    std::string own_names_;
    std::size_t own_seen_ = 0;
};

// One name in the held folder, as lookup_in_folder (path.h) finds it: once
// the folder's kept names were found current in its batch, they answer
// later look-ups there without a status query.
std::optional<FolderEntry> lookup_in_folder(const std::shared_ptr<HeldFolder>& folder, std::string_view name,
                                            FolderBatch& batch);

// Whether path (a text resolved as every path is, beneath its drive's root)
// still names the folder held open, as checked once per batch of the
// folder: false when the folder was moved, removed or replaced, or the text
// leads nowhere.
bool held_folder_at(HeldFolder& folder, std::string_view path, FolderBatch& batch);

}  // namespace plat
