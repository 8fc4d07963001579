// Helpers the file calls of the layer share once a path is resolved.
#pragma once

#include "platform/path.h"

namespace plat::detail {

// A missing entry is error 2; a missing folder on the way to it 3, as on NT.
void set_missing_error(const ResolvedPath& r);
// errno of a call on the entry: ENOENT as above, anything else mapped.
void set_error_at(const ResolvedPath& r, int e);
// The entry was just made under r.name in r.dir: the kept folder names follow.
void note_added(const ResolvedPath& r);

}  // namespace plat::detail
