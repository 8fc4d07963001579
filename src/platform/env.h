// Process environment with Windows semantics: names ignore case on lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Exact name first, then a case-insensitive match; nullopt when unset.
std::optional<std::string> env_get(std::string_view name);

// Sets (overwrites) a variable under the name given; false on failure.
bool env_set(std::string_view name, std::string_view value);

// Removes every variable whose name matches without regard to case.
void env_unset(std::string_view name);

// A copy of the whole environment ("NAME=value" entries), taken under the same
// lock as env_set, for handing to a child process.
std::vector<std::string> env_snapshot();

}  // namespace plat
