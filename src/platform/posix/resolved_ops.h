// Helpers the file calls of the layer share once a path is resolved.
#pragma once

#include <string>

#include "platform/path.h"

namespace plat::detail {

// A missing entry is error 2; a missing folder on the way to it 3, as on NT.
void set_missing_error(const ResolvedPath& r);
// errno of a call on the entry: ENOENT as above, anything else mapped.
void set_error_at(const ResolvedPath& r, int e);
// The entry was just made under r.name in r.dir: the kept folder names follow.
void note_added(const ResolvedPath& r);
// A hidden name beside `name` that no one can guess ahead of time, short
// enough for any file system's name limit: where a new file or link waits
// before it is renamed over the target.
std::string temp_name_for(const std::string& name);

}  // namespace plat::detail
