/*
 * Small platform helpers for the installer: comparing an existing file with an entry, putting the
 * nt_platform_prefix keyword in front of entry paths, and deleting files or links.
 * md_platform_path relies on unpack_join_prefix for the length limit.
 */
#include "package/install/machdep.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/posix/posix.h"
#include "platform/file.h"
#include "platform/path.h"

int md_same_file(fp_ctx*, const char*, entry_header* existing, const entry_header* entry) {
    // 0x180 keeps only the owner read and write bits, so other mode bits never make the two files
    // differ.
    const int perm_old = existing->mode & 0x180;
    const int perm_new = entry->mode & 0x180;
    if (std::llabs(int64_t(existing->mtime) - int64_t(entry->mtime)) == 1) existing->mtime = entry->mtime;
    // Times that differ by one second count as equal: file systems that keep
    // even seconds only round them either way.
    return perm_old == perm_new && existing->size == entry->size && (existing->mtime & ~1) == (entry->mtime & ~1);
}

int md_platform_path(fp_ctx* ctx, std::string& path) {
    const auto& prefix = ctx->config.text[KW_nt_platform_prefix];
    if (!prefix) return 0;
    return unpack_join_prefix(path, prefix->c_str());
}

int md_unlink(const char* path) {
    if (!path) return -1;
    posix_status st;
    posix_place at;
    // A link is removed through the place that posix_stat found, before set_writable could touch
    // its target.
    if (posix_stat(path, false, &st, &at) == 0 && S_ISLNK(st.mode)) return posix_unlink_at(at);
    plat::set_writable(path, true);  // NT refuses to delete a read-only file
    if (plat::remove_file(path) < 0) {
        errno = posix_errno(errno);
        return -1;
    }
    return 0;
}

int unpack_join_prefix(std::string& path, const char* prefix) {
    std::string joined = prefix ? prefix : "";
    // Prefix "C:" with path "x" gives "C:/x", and with path "/x" it also gives "C:/x".
    if (path.empty() || path[0] != '/') joined.push_back('/');
    joined += path;
    if (joined.size() > MD_PATH_MAX) return -1;
    path = std::move(joined);
    return 0;
}
