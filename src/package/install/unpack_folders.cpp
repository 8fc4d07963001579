// The folders an install writes into, kept open while their entries arrive.
#include "package/install/unpack_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "package/context/fp_ctx.h"
#include "package/context/fp_log.h"
#include "platform/path.h"

bool unpack_split_parent(std::string_view path, std::string_view& folder, std::string_view& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    folder = path.substr(0, slash);
    name = path.substr(slash + 1);
    // "C:" alone is the drive's current folder, not a folder text of its own.
    if (folder.back() == ':' || name.empty() || name == "." || name == "..") return false;
    return true;
}

std::shared_ptr<plat::HeldFolder> unpack_kept_folder(fp_ctx* ctx, std::string_view folder) {
    auto kept = ctx->folders.held.find(folder);
    if (!kept) return nullptr;
    // Written through its descriptor wherever it is, a kept folder must
    // still be where its text leads, checked once per batch of its entries.
    if (!plat::held_folder_at(*kept, folder, ctx->folders.batch)) {
        fp_log(ctx, LOG_MSG_INFO, "%s: folder moved during the install, looked up again", std::string(folder).c_str());
        unpack_forget_folder(ctx, folder);
        return nullptr;
    }
    return kept;
}

std::shared_ptr<plat::HeldFolder> unpack_open_folder(fp_ctx* ctx, std::string_view folder, bool* exists) {
    if (auto kept = unpack_kept_folder(ctx, folder)) {
        if (exists) *exists = true;
        return kept;
    }
    auto r = plat::resolve_path(folder);
    if (exists) *exists = r && r->exists;
    if (!r || !r->exists || !S_ISDIR(r->st.st_mode)) return nullptr;
    plat::UniqueFd fd;
    // A link inside the root was followed: dir and name are its target's.
    if (r->name == ".") fd = std::move(r->dir);
    else fd.reset(::openat(r->dir.get(), r->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return nullptr;
    return ctx->folders.held.hold(folder, std::move(fd));
}

void unpack_forget_folder(fp_ctx* ctx, std::string_view folder) {
    ctx->folders.held.forget(folder);
    ctx->folders.known.erase(std::string(folder));
}
