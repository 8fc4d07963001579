// Directory creation for the files the engine writes, and the sweep of a
// directory written into for the first time (through fp_ctx::sweep).
#include "package/install/unpack_dirs.h"

#include <cerrno>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/format/name_table.h"
#include "package/install/unpack_folders.h"
#include "package/posix/posix.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

// Names differing in case only are one directory here: it must not be swept
// a second time under another spelling (the package's own files by then).
std::string swept_key(const std::string& dir) {
    std::string key = dir;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return key;
}

}  // namespace

bool unpack_dry_run(const fp_ctx* ctx) {
    return ctx->op_code == FPOP_LIST || ctx->op_code == FPOP_LIST_BITS || ctx->op_code == FPOP_ARCHIVE_SIZE;
}

void unpack_fold_separators(std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '\\') c = '/';
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    path = std::move(out);
}

int unpack_mkdir(fp_ctx* ctx, std::string path, int32_t, int32_t, int32_t, int32_t) {
    // Owner, group, mode and time of a directory have no meaning on this
    // platform beyond what the file system gives it.
    unpack_fold_separators(path);
    if (plat::is_directory(path)) return 0;
    if (plat::make_dir(path) == 0) return 0;
    int err = posix_errno(errno);
    if (plat::is_directory(path)) return 0;  // made meanwhile by someone else
    errno = err;
    fp_log(ctx, LOG_MSG_SYSERR, "mkdir: %s: ", path.c_str());
    return -1;
}

int unpack_create_dirs(fp_ctx* ctx, std::string& path, int sweep) {
    if (ctx->op_flags & FP_OPF_NO_ACTION) return 0;
    unpack_fold_separators(path);
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    std::string parent = path.substr(0, slash);
    // The list, bitmask and size operations only decide what an install
    // would do: nothing is made and nothing is swept.
    const bool dry = unpack_dry_run(ctx);
    // A folder kept open (and still in place) exists: no walk from the root.
    // One met for the first time, or let go since, is opened and kept for
    // the entries that follow; one moved away meanwhile is forgotten here,
    // and made again. What exists but cannot be kept is remembered as such.
    auto& known = ctx->folders.known;
    bool exists = unpack_kept_folder(ctx, parent) != nullptr || known.count(parent) != 0;
    if (!exists) {
        bool there = false;
        exists = unpack_open_folder(ctx, parent, &there) != nullptr;
        if (!exists && there) {
            exists = true;  // not a folder, or one that cannot be opened: the write will say
            ctx->folders.note_known(parent);
        }
    }
    if (exists) {
        if (dry) return 0;
        // A directory is swept the first time the operation writes into it,
        // never again: later files are the package's own.
        if (sweep && ctx->config.value[KW_rm_extraneous] && hset_add(&ctx->swept_dirs, swept_key(parent), 0) == 0)
            return ctx->sweep ? ctx->sweep(ctx, parent) : 0;
        return 0;
    }
    if (!ctx->config.value[KW_create_dirs]) {
        fp_log(ctx, LOG_MSG_ERROR, "create dir disallowed: %s: ", parent.c_str());
        return -1;
    }
    if (dry) return 0;
    fp_log(ctx, LOG_MSG_INFO, "%s: creating path", parent.c_str());
    const auto& v = ctx->config.value;
    for (std::size_t i = 1; i <= parent.size(); ++i) {
        if (i < parent.size() && parent[i] != '/') continue;
        std::string prefix = parent.substr(0, i);
        if (prefix.back() == ':') continue;  // a drive is never made
        // Each missing folder is made; one that exists (a folder or not: the
        // write will say) is passed. Any other failure is told by unpack_mkdir.
        if (plat::make_dir(prefix) != 0) {
            if (plat::last_error() == plat::ERR_ALREADY_EXISTS) continue;
            if (unpack_mkdir(ctx, prefix, v[KW_default_dir_mode], v[KW_unix_default_dir_uid],
                             v[KW_unix_default_dir_gid], v[KW_default_mtime]) < 0)
                return -1;
        }
        if (v[KW_rm_extraneous]) hset_add(&ctx->swept_dirs, swept_key(prefix), 0);  // made here: nothing to sweep
    }
    if (!unpack_open_folder(ctx, parent)) ctx->folders.note_known(parent);
    return 0;
}
