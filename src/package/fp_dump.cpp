// Storing a package stream unchanged in a file, with the agent's keyword
// override text in a side file next to it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "package/fp_ctx.h"
#include "package/fp_dump.h"
#include "package/fp_log.h"
#include "package/posix.h"
#include "package/unpack_dirs.h"
#include "platform/file.h"

namespace {

// A file written beside its destination and renamed over it only when all of
// it was written: a dump that fails half-way never destroys the file that
// was there before.
class staged_file {
public:
    explicit staged_file(std::string target) : target_(std::move(target)) {}
    staged_file(const staged_file&) = delete;
    staged_file& operator=(const staged_file&) = delete;
    // Closing and removing the temporary file here means that any early return from fp_dump leaves
    // only the previous target behind.
    ~staged_file() {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_.empty()) plat::remove_file(temp_);
    }
    // The descriptor, or -1 with errno set.
    int open() {
        // The counter is shared by every staged file in the process, so repeated opens get new
        // suffixes. O_EXCL makes a name already on disk fail with EEXIST, and the loop then tries
        // the next suffix, up to 100 times.
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "~%x%x", unsigned(getpid()), ++counter);
            std::string name = target_ + suffix;
            fd_ = posix_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
            if (fd_ >= 0) {
                temp_ = name;
                return fd_;
            }
            if (errno != EEXIST) return -1;
        }
        return -1;
    }
    int fd() const { return fd_; }
    // Closes the file and puts it in place; 0, or -1 with errno set.
    int commit() {
        // fd_ is cleared before the close result is checked, so the destructor never closes it a
        // second time. temp_ is kept on failure, so the destructor still removes the file.
        int rc = ::close(fd_);
        fd_ = -1;
        if (rc < 0) return -1;
        if (plat::rename_file(temp_, target_) < 0) {
            errno = posix_errno(errno);
            return -1;
        }
        // After the rename the file lives at the target name, so the destructor must not remove
        // anything.
        temp_.clear();
        return 0;
    }

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
};

}  // namespace

int fp_dump(fp_ctx* ctx, const char* path, const char* side_text) {
    int result = 0;
    int abandoned = fp_protect(ctx, [&] {
        ctx->config.value[KW_create_dirs] = 1;
        std::string dest = path ? path : "";
        // The side file's name replaces the last three characters.
        if (dest.size() < 3 || dest.size() > 255) {
            fp_log(ctx, LOG_MSG_ERROR, "%s: invalid destination path", dest.c_str());
            result = -1;
            return;
        }
        std::string copy = dest;
        // In the copy used to create directories, backslashes after the first character become
        // '/'. dest itself keeps its separators for opening and logging.
        for (std::size_t i = 1; i < copy.size(); ++i)
            if (copy[i] == '\\') copy[i] = '/';
        if (unpack_create_dirs(ctx, copy, 0) < 0) {
            fp_log(ctx, LOG_MSG_SYSERR, "create failed: %s: ", dest.c_str());
            result = -1;
            return;
        }

        // The side file is held by pointer so it lives to the end of the lambda. It is committed
        // only after the whole stream has been written.
        std::unique_ptr<staged_file> side;
        std::string side_name;
        if (side_text) {
            // For "pkg.dat" the side file is "pkg.ovr". For "pkg.fp" it is "pkgovr", because
            // exactly three characters are cut, whatever they are.
            side_name = dest.substr(0, dest.size() - 3) + "ovr";
            side = std::make_unique<staged_file>(side_name);
            if (side->open() < 0) {
                fp_log(ctx, LOG_MSG_SYSERR, "open: %s: ", side_name.c_str());
                result = -1;
                return;
            }
            if (posix_write(side->fd(), side_text, std::strlen(side_text)) < 0) {
                fp_log(ctx, LOG_MSG_SYSERR, "write: %s: ", dest.c_str());
                result = -1;
                return;
            }
        }

        staged_file out(dest);
        if (out.open() < 0) {
            fp_log(ctx, LOG_MSG_SYSERR, "open: %s: ", dest.c_str());
            result = -1;
            return;
        }
        std::string record;
        for (;;) {
            // A missing input channel counts as a failed read. A result of 0 ends the loop.
            long n = ctx->input ? ioch_read_record(ctx->input.get(), &record, 0) : -1;
            if (n < 0) {
                fp_log(ctx, LOG_MSG_ERROR, "%s: recv failed", dest.c_str());
                result = -1;
                return;
            }
            if (n == 0) break;
            if (posix_write(out.fd(), record.data(), record.size()) < 0) {
                fp_log(ctx, LOG_MSG_SYSERR, "write: %s: ", dest.c_str());
                result = -1;
                return;
            }
        }
        // The side file is renamed into place before the stream file. If this rename fails, the
        // previous stream file stays untouched.
        if (side && side->commit() < 0) {
            fp_log(ctx, LOG_MSG_SYSERR, "open: %s: ", side_name.c_str());
            result = -1;
            return;
        }
        if (out.commit() < 0) {
            fp_log(ctx, LOG_MSG_SYSERR, "open: %s: ", dest.c_str());
            result = -1;
        }
    });
    // An abandoned operation reports -1, whatever result held when it was abandoned.
    return abandoned ? -1 : result;
}
