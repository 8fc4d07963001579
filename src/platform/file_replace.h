// Writing a file so that a failure at any point (a full disk, a broken
// transfer, a bad archive, a killed process) leaves either the old file or
// the new one, never a truncated mixture and never a partial copy.
//
// A replacement writes the new content to a temporary file in the target's
// own folder: an unnamed one (O_TMPFILE) where the file system has it, else a
// unique hidden name made with O_EXCL|O_NOFOLLOW. Mode and times are set on
// its descriptor, and only commit() puts it in place: linked under the
// target's name when there was no file, else linked under a temporary name
// and renamed over the target. Anything short of commit() removes the
// temporary file and leaves the target untouched. Killed at any moment, the
// process leaves the old file or the new one; with O_TMPFILE, a whole copy
// under a temporary name remains only from a kill between link and rename.
//
// Paths are resolved beneath their drive's root (path.h). The file transfers,
// the tar extraction, the configuration writers and the package engine all
// write files through this one mechanism.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "platform/unique_fd.h"

namespace plat {

struct HeldFolder;
class FolderBatch;

enum UpdateFlags : unsigned {
    // A symbolic link at the target is refused (error 5) instead of followed
    // (following stays inside the root in any case).
    UPDATE_NOFOLLOW = 0x1,
    // An existing read-only target is refused with error 5, as NT refuses to
    // open it for writing. Without it the target is replaced as NT replaces a
    // file after making it writable.
    UPDATE_REFUSE_READONLY = 0x2,
    // commit() returns only once the content and the rename are on the disk.
    // (Replacing an existing file always flushes the new content first, so
    // that a power cut cannot leave an empty file where a good one was; a
    // ReplaceBatch does that for many files at once, but never for these.)
    UPDATE_DURABLE = 0x4,
    // The target is made only while nothing stands at its name: an existing
    // one, or one another program makes before commit(), stays as it is, and
    // the update fails with ERR_FILE_EXISTS. For a writer that read no file
    // and so could hold no lock of one: it starts again under the lock of
    // the file now there.
    UPDATE_NEW_ONLY = 0x8,
};

class FileUpdate {
public:
    // New content for path. An existing target must be a regular file (a
    // folder, a FIFO, a device or a socket is refused with error 5); the new
    // file starts with the old one's mode and owner, or the default mode.
    // nullptr with the last error set (3 when the folder is missing).
    static std::unique_ptr<FileUpdate> replace(std::string_view path, unsigned flags = 0);
    // The same for the entry name (no separator) of a folder held open for a
    // batch of entries (folder_batch.h), looked up there as resolve_path
    // looks up a last component; a link there is never followed (refused with
    // error 5, with or without UPDATE_NOFOLLOW). The update keeps the folder
    // open, and learns a new file's mode from it (assume_new_mode); batch
    // must outlive it. path is the target's text, for messages and fault
    // checks.
    static std::unique_ptr<FileUpdate> replace_in(std::shared_ptr<HeldFolder> folder, std::string_view name,
                                                  std::string_view path, FolderBatch& batch, unsigned flags = 0);
    // More content at the end of path, written in place; discard() cuts the
    // file back to its old length, mode and times. A missing file is made as
    // replace() makes it, so that discard() leaves no file at all.
    static std::unique_ptr<FileUpdate> append(std::string_view path, unsigned flags = 0);

    // Discards unless committed.
    ~FileUpdate();
    FileUpdate(const FileUpdate&) = delete;
    FileUpdate& operator=(const FileUpdate&) = delete;

    // The descriptor the content goes to (write-only).
    int fd() const { return fd_.get(); }
    // 0, or -1 with the last error set.
    int write(const void* data, std::size_t len);
    // Read-only state (only the write bits change) and times of the new
    // content, set on its descriptor. 0 or -1.
    int set_writable(bool writable);
    int set_times(int64_t atime, int64_t mtime);
    // The permission bits a new file gets in this folder (the umask, the
    // folder's default access list), as an earlier new file there showed
    // them: set_writable then need not ask. Ignored when the target exists.
    void assume_new_mode(int mode) {
        if (!existed_ && mode >= 0 && mode_ < 0) mode_ = new_mode_ = mode;
    }
    // Those bits, once known (set_writable learns them for a new file); -1
    // before, and for a target that existed. commit() gives them to a held
    // folder.
    int new_mode() const { return existed_ ? -1 : new_mode_; }
    // Puts the new content in place. 0; or -1 with the last error set and the
    // target as it was.
    int commit();
    // Drops the new content: the target stays as it was.
    void discard();

    // Whether the target existed when the update began.
    bool target_existed() const { return existed_; }
    // The target's native path (for replace_in: the text given), for messages.
    const std::string& native() const { return native_; }

private:
    friend class ReplaceBatch;

    FileUpdate() = default;
    static std::unique_ptr<FileUpdate> start(int dirfd, std::string name, std::string native, bool exists,
                                             const struct stat& st, bool names_checked,
                                             const struct stat& folder_st, unsigned flags);
    bool open_temp();
    // Replaces a file that exists, so that its content must be on the disk
    // before it goes in place, and may wait for a batch's sync to be.
    bool may_wait_for_sync() const {
        return !done_ && existed_ && !appending_ && !(flags_ & UPDATE_DURABLE);
    }
    // Flushes the new content to the disk. 0, or -1 with the last error set.
    int sync_content();
    // The rest of commit, once the content is on the disk where it must be:
    // the new content takes the target's name. 0; or -1 with the last error
    // set, the update discarded.
    int put_in_place();
    int link_into_place();
    // name is made, renamed or removed in a held folder by this update.
    void note_own(const std::string& name) const;

    UniqueFd dir_owned_;  // the folder, when the update looked it up itself
    std::shared_ptr<HeldFolder> held_;  // the folder, when held for a batch
    FolderBatch* batch_ = nullptr;
    uint64_t batch_id_ = 0;  // the folder's batch the target was looked up in
    int dir_ = -1;        // the folder the target is in
    std::string name_;
    std::string native_;
    UniqueFd fd_;
    std::string temp_name_;   // the named temporary file ("" for an unnamed one)
    bool appending_ = false;  // writing in place at the end of the target
    bool existed_ = false;
    bool names_checked_ = false;
    bool done_ = false;
    unsigned flags_ = 0;
    int mode_ = -1;  // the new content's permission bits, once known
    int new_mode_ = -1;  // a new file's bits as created, once known
    struct stat old_ {};
    struct stat folder_st_ {};
};

// A FileUpdate::replace with NT's rules for opening a file for writing (a
// read-only file is refused with error 5) and flushed to disk before it goes
// in place (UPDATE_REFUSE_READONLY | UPDATE_DURABLE), held in an object for
// writers that open first and then write through the descriptor. A
// replacement that is never committed is removed: the old file stays.
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement() { abort(); }
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Creates the temporary file for path. 0, or -1 with the last error set.
    int begin(std::string_view path);
    // The temporary file's descriptor (write only), -1 before begin().
    int fd() const { return update_ ? update_->fd() : -1; }
    // Puts the new content in place. 0, or -1 with the last error set and
    // the temporary file removed.
    int commit();
    // Removes the temporary file; the target is not touched. Nothing after commit().
    void abort() { update_.reset(); }

private:
    std::unique_ptr<FileUpdate> update_;
};

// Replaces path's whole content with data (UPDATE_REFUSE_READONLY |
// UPDATE_DURABLE, and any flags given): an existing file keeps its mode
// (and, where the process may, its owner); a symbolic link inside the root
// is followed and its target replaced. 0 on success; -1 with the Win32 last
// error set, the old file untouched.
int file_replace(std::string_view path, std::string_view data, unsigned flags = 0);

}  // namespace plat
