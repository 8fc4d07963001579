// The rm_extraneous sweep: the files already in a directory that an install
// writes into for the first time are backed up and deleted.
#include "package/install/sweep.h"

#include <sys/stat.h>

#include <vector>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "package/context/replacements.h"
#include "package/install/machdep.h"
#include "package/install/unpack_install.h"
#include "package/posix/posix.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

// A drive's root, or the TEMP directory itself, holds files that belong to
// others (the error-code and lock files among them): never swept.
bool protected_directory(const std::string& directory, const posix_status& dir) {
    if (plat::parse_path(directory).components.empty()) return true;
    posix_status temp;
    return posix_stat(fp_temp_dir(), true, &temp) == 0 && dir.device == temp.device && dir.inode == temp.inode;
}

}  // namespace

int md_rm_extraneous(fp_ctx* ctx, const std::string& directory) {
    posix_status dir_st;
    posix_place at;
    if (posix_stat(directory, true, &dir_st, &at) != 0) return 0;
    if (protected_directory(directory, dir_st)) {
        fp_log(ctx, LOG_MSG_INFO, "%s: not swept", directory.c_str());
        return 0;
    }
    plat::UniqueFd dir(posix_open_dir(at));
    std::vector<std::string> names;
    if (!dir || posix_list_dir(dir.get(), &names) != 0) return 0;  // nothing found to sweep
    std::string base = directory;
    for (char& c : base)
        if (c == '/') c = '\\';
    for (std::string& name : names) {
        std::string path = base + "\\" + name;
        posix_status st;
        if (posix_stat_at(posix_place{dir.get(), std::move(name), {}}, &st) != 0 || S_ISDIR(st.mode)) continue;
        entry_header existing;
        existing.mode = uint16_t(st.mode);
        existing.size = st.size;
        existing.mtime = int32_t(plat::saturate_time32(st.mtime));
        const auto& fmt = ctx->config.text[KW_backup_fmt];
        fp_flush_replacement_of(ctx, path);  // one written earlier is swept as it now is
        if (unpack_backup(ctx, fmt ? fmt->c_str() : nullptr, path.c_str(), &existing) < 0) return -1;
        md_unlink(path.c_str());
    }
    return 0;
}
