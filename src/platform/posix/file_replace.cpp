#include "platform/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/folder_batch.h"
#include "platform/path.h"
#include "platform/posix/folder_names.h"
#include "platform/posix/resolved_ops.h"

namespace plat {

namespace {

constexpr int kNameTries = 100;

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Links the unnamed file fd under name in dirfd.
int link_unnamed(int fd, int dirfd, const std::string& name) {
    if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) return -1;
    // Without the capability AT_EMPTY_PATH needs, the descriptor's /proc link does it.
    return ::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Whether an unnamed file can be given a name later here: without /proc and
// without the capability, what is written to it could never be kept.
bool unnamed_files_usable() {
    static const bool usable = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
    return usable;
}

// The folder's entries made durable; path names the file made there, for
// the fault hook.
int sync_folder(int dirfd, std::string_view path) {
    if (fault_injected(FaultPoint::sync, path)) return -1;
    UniqueFd d(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d && ::fsync(d.get()) == 0 ? 0 : -1;
}

// A target to write: a regular file, or none yet.
bool check_target(const ResolvedPath& r, unsigned flags) {
    if (!r.parent_found) {
        detail::set_missing_error(r);
        return false;
    }
    if (!r.exists) return true;
    if (flags & UPDATE_NEW_ONLY) {
        set_last_error(ERR_FILE_EXISTS);
        return false;
    }
    if (!S_ISREG(r.st.st_mode) ||
        ((flags & UPDATE_REFUSE_READONLY) && (r.st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
        set_last_error(ERR_ACCESS_DENIED);
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<FileUpdate> FileUpdate::replace(std::string_view path, unsigned flags) {
    // A target that a running program holds cannot be replaced on NT.
    if (fault_injected(FaultPoint::open_write, path)) return nullptr;
    auto r = resolve_path(path, ((flags & UPDATE_NOFOLLOW) ? unsigned(RESOLVE_NOFOLLOW) : 0u) | RESOLVE_CREATING);
    if (!r || !check_target(*r, flags)) return nullptr;
    auto u = start(r->dir.get(), std::move(r->name), std::move(r->native), r->exists, r->st, r->names_checked,
                   r->folder_st, flags);
    if (u) u->dir_owned_ = std::move(r->dir);
    return u;
}

std::unique_ptr<FileUpdate> FileUpdate::replace_in(std::shared_ptr<HeldFolder> folder, std::string_view name,
                                                   std::string_view path, FolderBatch& batch, unsigned flags) {
    if (fault_injected(FaultPoint::open_write, path)) return nullptr;
    auto e = lookup_in_folder(folder, name, batch);
    if (!e) return nullptr;
    // A link is the entry itself here, and so refused as not a regular file.
    ResolvedPath r;
    r.parent_found = true;
    r.exists = e->exists;
    r.st = e->st;
    if (!check_target(r, flags)) return nullptr;
    auto u = start(folder->fd.get(), std::move(e->name), std::string(path), e->exists, e->st, e->names_checked,
                   e->folder_st, flags);
    if (!u) return nullptr;
    u->assume_new_mode(folder->new_mode);
    u->batch_id_ = folder->batch;
    u->held_ = std::move(folder);
    u->batch_ = &batch;
    if (!u->temp_name_.empty()) u->note_own(u->temp_name_);
    return u;
}

std::unique_ptr<FileUpdate> FileUpdate::start(int dirfd, std::string name, std::string native, bool exists,
                                              const struct stat& st, bool names_checked,
                                              const struct stat& folder_st, unsigned flags) {
    std::unique_ptr<FileUpdate> u(new FileUpdate);
    u->flags_ = flags;
    u->dir_ = dirfd;
    u->name_ = std::move(name);
    u->native_ = std::move(native);
    u->existed_ = exists;
    u->old_ = st;
    u->names_checked_ = names_checked;
    u->folder_st_ = folder_st;
    if (!u->open_temp()) return nullptr;
    if (u->existed_) {
        // Its mode is now known: setting it again costs nothing.
        u->mode_ = int(u->old_.st_mode & 07777);
        // Owner first: changing it may clear bits that fchmod then restores.
        if (::fchown(u->fd(), u->old_.st_uid, u->old_.st_gid) != 0) { /* others' files: the new one stays ours */
        }
        if (::fchmod(u->fd(), u->old_.st_mode & 07777) != 0) {
            set_last_error_from_errno();
            return nullptr;
        }
    }
    return u;
}

std::unique_ptr<FileUpdate> FileUpdate::append(std::string_view path, unsigned flags) {
    auto r = resolve_path(path, (flags & UPDATE_NOFOLLOW) ? unsigned(RESOLVE_NOFOLLOW) : 0u);
    if (!r || !check_target(*r, flags)) return nullptr;
    if (!r->exists) return replace(path, flags);
    int fd;
    do fd = ::openat(r->dir.get(), r->name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        detail::set_error_at(*r, errno);
        return nullptr;
    }
    std::unique_ptr<FileUpdate> u(new FileUpdate);
    u->fd_.reset(fd);
    // What was opened is what is cut back later: its own status, not the name's.
    if (::fstat(fd, &u->old_) != 0 || !S_ISREG(u->old_.st_mode)) {
        set_last_error(ERR_ACCESS_DENIED);
        u->done_ = true;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    u->flags_ = flags;
    u->appending_ = true;
    u->existed_ = true;
    u->dir_owned_ = std::move(r->dir);
    u->dir_ = u->dir_owned_.get();
    u->name_ = std::move(r->name);
    u->native_ = std::move(r->native);
    return u;
}

bool FileUpdate::open_temp() {
    if (unnamed_files_usable()) {
        int fd;
        do fd = ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            fd_.reset(fd);
            return true;
        }
        // Only a file system without unnamed files falls back to a name.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            set_last_error_from_errno();
            return false;
        }
    }
    for (int i = 0; i < kNameTries; ++i) {
        std::string temp = detail::temp_name_for(name_);
        int fd = ::openat(dir_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_.reset(fd);
            temp_name_ = std::move(temp);
            return true;
        }
        if (errno != EEXIST && errno != EINTR) break;
    }
    set_last_error_from_errno();
    return false;
}

FileUpdate::~FileUpdate() { discard(); }

int FileUpdate::write(const void* data, std::size_t len) {
    if (done_) {
        set_last_error(ERR_INVALID_HANDLE);
        return -1;
    }
    return file_write_all(fd_.get(), data, len);
}

int FileUpdate::set_writable(bool writable) {
    if (done_) return -1;
    if (mode_ < 0) {
        // A new file's mode comes from the umask or the folder's default
        // access list: asked once, then changed only where it differs.
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0) {
            set_last_error_from_errno();
            return -1;
        }
        mode_ = int(st.st_mode & 07777);
        if (!existed_) new_mode_ = mode_;
    }
    const int m = writable ? (mode_ | S_IWUSR) : (mode_ & ~(S_IWUSR | S_IWGRP | S_IWOTH));
    if (m == mode_) return 0;
    if (::fchmod(fd_.get(), mode_t(m)) != 0) {
        set_last_error_from_errno();
        return -1;
    }
    mode_ = m;
    return 0;
}

int FileUpdate::set_times(int64_t atime, int64_t mtime) {
    return done_ ? -1 : set_file_times_fd(fd_.get(), atime, mtime);
}

void FileUpdate::note_own(const std::string& name) const {
    if (held_) batch_->note_own(*held_, name);
}

// Gives the written file the target's name. 0, or -1 with errno set.
int FileUpdate::link_into_place() {
    // The names this makes in a held folder are its batch's own.
    note_own(name_);
    const bool only_new = (flags_ & UPDATE_NEW_ONLY) != 0;
    if (!temp_name_.empty()) {
        note_own(temp_name_);
        if (!only_new) return ::renameat(dir_, temp_name_.c_str(), dir_, name_.c_str());
        if (::linkat(dir_, temp_name_.c_str(), dir_, name_.c_str(), 0) != 0) return -1;
        ::unlinkat(dir_, temp_name_.c_str(), 0);
        return 0;
    }
    if (!existed_) {
        if (link_unnamed(fd_.get(), dir_, name_) == 0) return 0;
        // One made meanwhile is replaced below, unless it is to stay.
        if (errno != EEXIST || only_new) return -1;
    }
    for (int i = 0; i < kNameTries; ++i) {
        std::string temp = detail::temp_name_for(name_);
        note_own(temp);
        if (link_unnamed(fd_.get(), dir_, temp) != 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (::renameat(dir_, temp.c_str(), dir_, name_.c_str()) == 0) return 0;
        const int e = errno;
        ::unlinkat(dir_, temp.c_str(), 0);
        errno = e;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

int FileUpdate::sync_content() {
    if (fault_injected(FaultPoint::sync, native_)) return -1;
    if (::fsync(fd_.get()) != 0) {
        set_last_error_from_errno();
        return -1;
    }
    return 0;
}

int FileUpdate::commit() {
    if (done_) {
        set_last_error(ERR_INVALID_HANDLE);
        return -1;
    }
    if (held_ && held_->new_mode < 0 && new_mode() >= 0) held_->new_mode = new_mode();
    const bool durable = (flags_ & UPDATE_DURABLE) != 0;
    if ((durable || (existed_ && !appending_)) && sync_content() != 0) {
        const uint32_t code = last_error();
        discard();
        set_last_error(code);
        return -1;
    }
    if (appending_) {
        done_ = true;
        if (::close(fd_.release()) != 0 && errno != EINTR) {
            set_last_error_from_errno();
            return -1;
        }
        return 0;
    }
    return put_in_place();
}

int FileUpdate::put_in_place() {
    if (!temp_name_.empty() && ::close(fd_.release()) != 0 && errno != EINTR) {
        set_last_error_from_errno();
        discard();
        return -1;
    }
    if (fault_injected(FaultPoint::rename, native_)) {
        const uint32_t code = last_error();
        discard();
        set_last_error(code);
        return -1;
    }
    if (link_into_place() != 0) {
        set_last_error_from_errno();
        discard();
        return -1;
    }
    done_ = true;
    temp_name_.clear();
    fd_.reset();
    if (!existed_ && names_checked_) {
        // In a batch the folder's status is taken once, when the batch ends.
        if (held_ && held_->batch == batch_id_ && held_->trusted_in == batch_id_ &&
            detail::folder_note_added_trusted(held_->stamp, name_))
            batch_->note_changed(held_);
        else
            detail::folder_note_added(dir_, folder_st_, name_);
    }
    // The rename itself made durable; a failure here loses nothing written.
    if (flags_ & UPDATE_DURABLE) sync_folder(dir_, native_);
    return 0;
}

void FileUpdate::discard() {
    if (done_) return;
    done_ = true;
    if (appending_) {
        // Back to what it was before this update wrote anything.
        if (fd_) {
            if (::ftruncate(fd_.get(), old_.st_size) != 0) { /* nothing better to do */
            }
            ::fchmod(fd_.get(), old_.st_mode & 07777);
            const struct timespec ts[2] = {old_.st_atim, old_.st_mtim};
            ::futimens(fd_.get(), ts);
        }
        fd_.reset();
        return;
    }
    fd_.reset();
    if (!temp_name_.empty()) {
        note_own(temp_name_);
        ::unlinkat(dir_, temp_name_.c_str(), 0);
    }
    temp_name_.clear();
}

int FileReplacement::begin(std::string_view path) {
    update_ = FileUpdate::replace(path, UPDATE_REFUSE_READONLY | UPDATE_DURABLE);
    return update_ ? 0 : -1;
}

int FileReplacement::commit() {
    if (!update_) {
        set_last_error(ERR_INVALID_HANDLE);
        return -1;
    }
    const int rc = update_->commit();
    update_.reset();
    return rc;
}

int file_replace(std::string_view path, std::string_view data, unsigned flags) {
    auto u = FileUpdate::replace(path, UPDATE_REFUSE_READONLY | UPDATE_DURABLE | flags);
    if (!u) return -1;
    if (u->write(data.data(), data.size()) != 0) {
        const uint32_t e = last_error();
        u->discard();
        set_last_error(e);
        return -1;
    }
    return u->commit();
}

}  // namespace plat
