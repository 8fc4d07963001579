// The folders an install writes into, kept open while their entries arrive.
#include "package/install/unpack_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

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

std::shared_ptr<fp_folders::held> unpack_kept_folder(fp_ctx* ctx, std::string_view folder) {
    auto& recent = ctx->folders.recent;
    for (std::size_t i = recent.size(); i-- > 0;) {
        if (recent[i]->path != folder) continue;
        // Entries of one folder come together: the last one used is found first.
        if (i + 1 != recent.size()) std::rotate(recent.begin() + long(i), recent.begin() + long(i) + 1, recent.end());
        // Written through its descriptor wherever it is, a kept folder must
        // still be where its text leads, checked once per batch.
        if (!plat::held_folder_at(*recent.back(), folder, ctx->folders.batch)) {
            fp_log(ctx, LOG_MSG_INFO, "%s: folder moved during the install, looked up again", recent.back()->path.c_str());
            unpack_forget_folder(ctx, folder);
            return nullptr;
        }
        return recent.back();
    }
    return nullptr;
}

std::shared_ptr<fp_folders::held> unpack_open_folder(fp_ctx* ctx, std::string_view folder) {
    if (auto kept = unpack_kept_folder(ctx, folder)) return kept;
    auto r = plat::resolve_path(folder);
    if (!r || !r->exists || !S_ISDIR(r->st.st_mode)) return nullptr;
    plat::UniqueFd fd;
    // A link inside the root was followed: dir and name are its target's.
    if (r->name == ".") fd = std::move(r->dir);
    else fd.reset(::openat(r->dir.get(), r->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return nullptr;
    auto& recent = ctx->folders.recent;
    if (recent.size() >= FP_KEPT_FOLDERS) recent.erase(recent.begin());
    auto held = std::make_shared<fp_folders::held>();
    held->path.assign(folder);
    held->fd = std::move(fd);
    held->placed_in = ctx->folders.batch.id();
    recent.push_back(std::move(held));
    ctx->folders.known.emplace(folder);
    return recent.back();
}

void unpack_forget_folder(fp_ctx* ctx, std::string_view folder) {
    std::erase_if(ctx->folders.recent, [&](const auto& h) { return h->path == folder; });
    ctx->folders.known.erase(std::string(folder));
}
