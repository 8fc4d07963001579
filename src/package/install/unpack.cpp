// The unpacker's driver: the archives of a package one by one, each with its
// control directory, scripts, list file and entries.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "package/install/cntl.h"
#include "package/channel/ioch_frame.h"
#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/codec/fpblock.h"
#include "package/context/hooks.h"
#include "package/context/replacements.h"
#include "package/install/machdep.h"
#include "package/posix/posix.h"
#include "package/context/script.h"
#include "package/install/unpack.h"
#include "package/install/unpack_dirs.h"

namespace {

bool acts_on_disk(const fp_ctx* ctx) { return ctx->op_code == FPOP_INSTALL || ctx->op_code == FPOP_UNINSTALL; }

int call(fp_ctx* ctx, int event, entry_header* hdr = nullptr, std::string* name = nullptr) {
    if (!ctx->callback) return 0;
    fp_event ev;
    ev.header = hdr;
    ev.name = name ? name->c_str() : nullptr;
    ev.name_buffer = name;
    return ctx->callback(ctx, event, ev);
}

// A name the package may not use: one that climbs with "..", wherever the
// platform would stop it, is refused outright.
bool climbs(const std::string& name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

void open_list_file(fp_ctx* ctx) {
    const auto& dir = ctx->config.text[KW_list_path];
    if (!dir || dir->empty() || (ctx->op_flags & FP_OPF_NO_ACTION)) return;
    if (!ctx->fpname) {
        // A plain archive names no package: there is nothing to name the file after.
        fp_log(ctx, LOG_MSG_INFO, "list file: no package name");
        return;
    }
    const std::string& package = *ctx->fpname;
    if (!fpblock_plain_name(package)) {
        fp_log(ctx, LOG_MSG_ERROR, "list file: invalid package name \"%s\"", package.c_str());
        return;
    }
    std::string path = *dir + "/" + package + ".log";
    if (path.size() > UNPACK_PATH_MAX) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: path too long", path.c_str());
        return;
    }
    if (unpack_create_dirs(ctx, path, 0) < 0) return;
    int fd = posix_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fp_log(ctx, LOG_MSG_SYSERR, "creat: %s: ", path.c_str());
        return;
    }
    ctx->list_file.reset(ioch_fd_init(fd));
    if (!ctx->list_file) {
        ::close(fd);
        fp_log(ctx, LOG_MSG_ERROR, "no mem: %s", path.c_str());
        return;
    }
    fp_log(ctx, LOG_MSG_INFO, "list file: %s", path.c_str());
}

}  // namespace

namespace {

// The entry's name as it goes to the disk, or false when it is refused.
bool settle_name(fp_ctx* ctx, std::string& name) {
    // A one-character name and a drive-letter path keep their place.
    if (!(ctx->op_flags & FP_OPF_NO_PREFIX) && name.size() >= 2 && name[1] != ':' &&
        md_platform_path(ctx, name) < 0) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: path too long", name.c_str());
        return false;
    }
    if (name.empty() || climbs(name)) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: illegal filename", name.c_str());
        return false;
    }
    return true;
}

}  // namespace

void fp_unpack(fp_ctx* ctx) {
    ctx->on_error = run_on_error;
    ctx->cleanup = unpack_cleanup;
    ctx->sweep = md_rm_extraneous;
    ctx->entry_index = 0;
    ctx->unread.clear();
    if (fpblock_read_header(ctx) < 0) fp_log(ctx, LOG_MSG_FATAL, "unpack: bad header");
    const bool compressed = ctx->config.value[KW_do_compress] || (ctx->input && ctx->input->compressed);
    fp_set_expected(int32_t(ctx->fpsize), compressed ? 1 : 0);
    for (;;) {
        unpack_archive(ctx);
        if (unpack_next_archive(ctx) < 0) return;
        ++ctx->archive_index;
    }
}

int unpack_archive(fp_ctx* ctx) {
    entry_header hdr;
    std::string name;
    const int code = ctx->op_code;
    const bool copy = code == FPOP_COPY || code == FPOP_COPY_HDRS;
    const bool acts = acts_on_disk(ctx);

    // Only an install or uninstall may write the package's scripts.
    int rc;
    {
        struct no_action_scope {
            fp_ctx* ctx;
            bool added;
            ~no_action_scope() {
                if (added) ctx->op_flags &= ~FP_OPF_NO_ACTION;
            }
        } scope{ctx, !acts && !(ctx->op_flags & FP_OPF_NO_ACTION)};
        if (scope.added) ctx->op_flags |= FP_OPF_NO_ACTION;
        rc = cntl_read_dir(ctx, &hdr, &name);
    }
    if (rc < 0) {
        unpack_end_archive(ctx);
        return -1;
    }

    const uint32_t modifiers = uint32_t(ctx->config.value[KW_modifiers]);
    if (ctx->op_flags == 0) ctx->op_flags = modifiers;
    ctx->op_flags |= modifiers & FP_OPF_HDRS;
    if ((ctx->op_flags & FP_OPF_HDRS) && (code == FPOP_INSTALL || code == FPOP_COPY))
        fp_log(ctx, LOG_MSG_FATAL, "install of HDRS fps");

    call(ctx, FP_EV_BEGIN);
    if (code == FPOP_COPY_HDRS) call(ctx, FP_EV_CONTROL, &hdr, &name);

    const bool scripts = acts && (ctx->op_flags & FP_OPF_RUN_SCRIPTS);
    bool failed = false;
    if (scripts) {
        const bool removal = code == FPOP_UNINSTALL;
        if ((removal ? run_removal(ctx) : run_before(ctx)) < 0) {
            unpack_skip_archive(ctx, &hdr, &name);
            if (name == UNPACK_TRAILER && ctx->entry_index > 0) --ctx->entry_index;
            fp_log(ctx, LOG_MSG_ERROR, removal ? "remove script failure" : "before script failure");
            failed = name != UNPACK_TRAILER;
            unpack_end_archive(ctx);
            return failed ? -1 : 0;
        }
    }
    // The scripts may have changed the tree: folders are looked up afresh.
    ctx->folders.clear();
    if (acts) open_list_file(ctx);

    while (name != UNPACK_TRAILER) {
        ctx->folders.batch.next();
        if (copy || (settle_name(ctx, name) && unpack_precheck(ctx, &hdr, name) == 0))
            call(ctx, FP_EV_ENTRY, &hdr, &name);
        else if (!copy)
            unpack_skip_body(ctx, &hdr);
        if (unpack_read_header(ctx, &hdr, &name) < 0) {
            failed = true;
            break;
        }
    }
    // The archive's files are in place before its end is told or its
    // scripts run; what follows looks folders up by their paths: their kept
    // names take their status now, and their descriptors go back (a script
    // after the entries may run long, beside other installs that need them).
    fp_flush_replacements(ctx);
    ctx->folders.held.clear();
    ctx->folders.batch.end();
    if (!failed) {
        if (ctx->entry_index > 0) --ctx->entry_index;  // the trailer is no entry
        call(ctx, FP_EV_END);
        if (scripts) {
            if (code == FPOP_UNINSTALL) {
                if (run_after_removal(ctx) < 0) fp_log(ctx, LOG_MSG_ERROR, "after remove script failure");
            } else if (run_after(ctx) < 0) {
                fp_log(ctx, LOG_MSG_ERROR, "after script failure");
            } else if ((ctx->op_flags & FP_OPF_COMMIT) && run_commit(ctx) < 0) {
                fp_log(ctx, LOG_MSG_ERROR, "commit script failure");
            }
        }
    }
    unpack_end_archive(ctx);
    return failed ? -1 : 0;
}

void unpack_skip_archive(fp_ctx* ctx, entry_header* hdr, std::string* name) {
    while (*name != UNPACK_TRAILER) {
        unpack_skip_body(ctx, hdr);
        if (unpack_read_header(ctx, hdr, name) < 0) return;
    }
}

int unpack_next_archive(fp_ctx* ctx) {
    ioch* in = ctx->input.get();
    if (!in) return -1;
    // The four bytes found are given back through ctx->unread, so that a
    // magic that straddles two blocks is read whole.
    uint32_t window = 0;
    int have = 0;
    for (;;) {
        int c = ioch_getc(in);
        if (c < 0) {
            unpack_input_error(ctx);
            return -1;
        }
        window = (window << 8) | uint32_t(c);
        if (++have >= 4 && window == 0x30373037) break;  // "0707"
    }
    ctx->unread.assign("0707");
    return 0;
}
