// The folders of the entries an install writes, kept open while their
// entries arrive (fp_ctx::folders), so that a file is looked up and made
// beneath its folder's descriptor rather than by a walk from the drive root.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "package/context/folders.h"

struct fp_ctx;

// A path split at its last separator: the folder's text and the entry's
// name in it. False where the entry has no folder of its own to hold (no
// separator, the drive's root, a name of "." or nothing).
bool unpack_split_parent(std::string_view path, std::string_view& folder, std::string_view& name);

// The folder kept for the text, now the most recently used; nullptr when
// none is kept (or the one kept was moved away: it is forgotten).
std::shared_ptr<plat::HeldFolder> unpack_kept_folder(fp_ctx* ctx, std::string_view folder);
// The folder kept for the text, or opened now beneath the drive's root (a
// link inside the root is followed, as any path look-up follows it) and
// kept. nullptr when it does not exist, is no folder or is refused; exists
// (when given) tells whether anything exists there.
std::shared_ptr<plat::HeldFolder> unpack_open_folder(fp_ctx* ctx, std::string_view folder, bool* exists = nullptr);
// Drops a kept folder (it has gone from under the operation), and what the
// operation knew of it.
void unpack_forget_folder(fp_ctx* ctx, std::string_view folder);
