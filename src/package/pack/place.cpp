// Where a walked file goes: its status as the archive writes it, its path
// joined to the relative source directory, and its entry name and status as
// an install would place it.
#include "package/pack/place.h"

#include <algorithm>
#include <climits>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/posix/posix.h"

namespace {

// A path counts as relative when it has neither a leading slash nor a drive form such as "C:"; an
// empty path counts as relative.
bool is_relative(std::string_view path) { return path.empty() || (path[0] != '/' && !(path.size() > 1 && path[1] == ':')); }

}  // namespace

// Narrows a stat result to the header's fields: inode keeps its low 16 bits, uid and gid are cast
// to 16 bits, nlink is capped at 0x7FFF (40000 becomes 32767) and the times are clamped to the
// 32-bit range.
entry_header walk_entry_status(const posix_status& st) {
    entry_header h;
    h.device = uint32_t(st.device);
    h.inode = uint16_t(st.inode);
    h.mode = uint16_t(st.mode);
    h.nlink = int16_t(std::min<uint64_t>(st.nlink, 0x7FFF));
    h.uid = int16_t(st.uid);
    h.gid = int16_t(st.gid);
    h.rdev = uint32_t(st.rdev);
    h.size = st.size;
    h.mtime = int32_t(std::clamp<int64_t>(st.mtime, INT32_MIN, INT32_MAX));
    h.ctime = int32_t(std::clamp<int64_t>(st.ctime, INT32_MIN, INT32_MAX));
    return h;
}

// An absolute path, or any path when rel_dir is empty, passes through unchanged and succeeds;
// otherwise rel_dir is prefixed with no separator added, e.g. "src/" and "a.c" give "src/a.c".
bool walk_join_relative(fp_ctx* ctx, std::string_view path, std::string* out) {
    if (ctx->rel_dir.empty() || !is_relative(path)) {
        *out = std::string(path);
        return true;
    }
    *out = ctx->rel_dir;
    out->append(path);
    // On false, out still holds the over-long joined path.
    if (out->size() > WALK_PATH_MAX) {
        fp_log(ctx, LOG_MSG_ERROR, "%s: path too long: ", out->c_str());
        return false;
    }
    return true;
}

int map_destination(fp_ctx* ctx, const entry_header& source_status, const frec* rec, const std::string& source,
                    entry_header* entry, std::string* name) {
    // A null rec is replaced by a default-constructed record, so the lookups below need no null
    // checks.
    static const frec no_record;
    if (!rec) rec = &no_record;
    const auto& cfg = ctx->config;
    *entry = source_status;
    if (!rec->dest.empty()) *name = rec->dest;
    else if (cfg.text[KW_default_dest]) *name = *cfg.text[KW_default_dest];
    else name->clear();

    const bool drive = name->size() >= 2 && (*name)[1] == ':';
    // With keep_paths, the whole source is appended when the base is empty or has two or more
    // characters and no drive colon; e.g. base "/opt" and source "lib/x" give "/opt/lib/x".
    if (cfg.value[KW_keep_paths] > 0 && (name->empty() || (name->size() >= 2 && !drive))) {
        if (!source.empty() && source[0] != '/' && !name->empty()) name->push_back('/');
        name->append(source);
    } else {
        // The record's own last component and everything below it.
        std::size_t slash = rec->src.rfind('/');
        // Else source is cut at the index of the last slash in rec->src; e.g. src "a/b", source
        // "a/b/c" and base "/opt" give "/opt/b/c", and an empty base gives "b/c".
        if (slash == std::string::npos) {
            if (!name->empty()) name->push_back('/');
            name->append(source);
        } else {
            std::string_view tail = std::string_view(source).substr(std::min(slash, source.size()));
            if (name->empty() && !tail.empty() && tail[0] == '/') tail.remove_prefix(1);
            name->append(tail);
        }
    }
    // An empty name returns -1, which every caller here takes as "skip this entry".
    if (name->empty()) {
        fp_log(ctx, LOG_MSG_INFO, "%s: maps to empty string.  skipping.", source.c_str());
        return -1;
    }

    const bool dir = (entry->mode & 0xF000) == 0x4000;
    auto pick = [](int32_t own, int32_t fallback) { return own != -1 ? own : fallback; };
    // Each attribute comes from the record, else from the configured default, with -1 meaning
    // unset at both levels; only the permission bits of mode are replaced, so the file type stays.
    int32_t mode = pick(dir ? rec->dir_mode : rec->file_mode, cfg.value[dir ? KW_default_dir_mode : KW_default_file_mode]);
    if (mode != -1) entry->mode = uint16_t((entry->mode & 0xF000) | (mode & 0x0FFF));
    int32_t uid = pick(dir ? rec->dir_uid : rec->file_uid,
                       cfg.value[dir ? KW_unix_default_dir_uid : KW_unix_default_file_uid]);
    if (uid != -1) entry->uid = int16_t(uid);
    int32_t gid = pick(dir ? rec->dir_gid : rec->file_gid,
                       cfg.value[dir ? KW_unix_default_dir_gid : KW_unix_default_file_gid]);
    if (gid != -1) entry->gid = int16_t(gid);
    // The mtime default is the same for files and directories.
    int32_t mtime = pick(rec->mtime, cfg.value[KW_default_mtime]);
    if (mtime != -1) entry->mtime = mtime;
    return 0;
}
