// Replacing many existing files with one sync for all of them.
//
// A replaced file's new content must be on the disk before the file takes
// the old one's name: a power cut could otherwise find the rename done and
// the data not, an empty file where a good one was. A sync per file costs a
// journal commit and a flush of the disk's cache each, many times the cost
// of the write itself. A batch pays that once for many files: each new
// file's write-back is started as soon as the file is complete and it waits,
// still unnamed, while the owner goes on; when the batch is flushed, the
// data of each is waited for (which finds a file whose write-back failed),
// one syncfs per file system makes all of it durable, and only then does
// each file take its target's name, in the order they were committed. Until
// its rename every target keeps its old content: a kill or a power cut at
// any moment leaves each one old or new, never empty.
//
// Whatever needs no sync first goes in place at once, as FileUpdate::commit
// puts it: a new file (there was nothing to lose), an append, and an update
// made with UPDATE_DURABLE (a single file the caller wants on the disk when
// commit returns).
//
// What waits is bounded: each pending file holds its descriptor (and the
// folder it is in, while that is held), at most max_pending() of them, after
// which the owner flushes (full()). The owner flushes, too, before anything
// that must see the new files (a program it runs, a copy or backup of one
// of them, the end of its work): until then the targets show their old
// content.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_replace.h"

namespace plat {

class ReplaceBatch {
public:
    // A pending replacement that did not go in place: its target keeps its
    // old content.
    struct Failure {
        std::string label;  // as the caller named it to commit
        uint32_t error;     // the Win32 code its own commit would have failed with
    };

    ReplaceBatch();
    // Flushes what is still pending (its failures unreported: an owner that
    // reports them flushes first).
    ~ReplaceBatch();
    ReplaceBatch(const ReplaceBatch&) = delete;
    ReplaceBatch& operator=(const ReplaceBatch&) = delete;

    // Pending replacements one batch holds at once: 1024, or fewer where the
    // process's room for them (an eighth of the descriptor limit) is less.
    static std::size_t max_pending();
    // Pending replacements every batch of the process holds together at
    // most (give or take one a batch): past it, a batch that holds any is
    // full. Half the descriptors reserved for them.
    static std::size_t process_room();
    // The descriptors of a process's limit kept for pending replacements
    // (a quarter): the held folders' room leaves them free.
    static std::size_t descriptors_reserved(std::size_t limit);

    // Commits update: at once where nothing must reach the disk first (0, or
    // -1 with the last error set and the target as it was), else at the next
    // flush (0; label names it among the failures then).
    int commit(std::unique_ptr<FileUpdate> update, std::string label);
    // Puts every pending replacement in place, once all their data is on the
    // disk; the ones that fail are discarded (their targets as they were) and
    // returned in the order they were committed.
    std::vector<Failure> flush();

    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }
    bool full() const;
    // Whether st (a file's status) is the old content of a pending target:
    // that name's content changes at the next flush.
    bool holds(const struct stat& st) const { return old_.count({st.st_dev, st.st_ino}) != 0; }
    // Whether update's target is such a file (its new content would start
    // from the old file's mode and owner, not from the pending one's).
    bool holds(const FileUpdate& update) const { return update.existed_ && holds(update.old_); }

private:
    struct Pending {
        std::unique_ptr<FileUpdate> update;
        std::string label;
        uint32_t error = 0;  // why it failed, once it has
    };
    // Makes the data of the pending files on one file system (those in
    // group, by their places in batch) durable; the failures marked.
    static void sync_group(std::vector<Pending>& batch, const std::vector<std::size_t>& group);

    std::size_t limit_;
    std::size_t room_ = process_room();
    std::vector<Pending> pending_;
    std::set<std::pair<dev_t, ino_t>> old_;  // the pending targets' old files
};

}  // namespace plat
