// The process's limit on open descriptors. A service starts with the soft
// limit of 1024 that programs still using select() need, and a hard limit
// far above it; the agent serves hundreds of installs at once, each with its
// connections, its file and its held folders, so it takes its hard limit at
// start. The programs it starts get the soft limit it started with back.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <optional>

namespace plat {

// Raises the soft limit to the hard limit (or as near as the kernel allows
// when the hard limit is unlimited). Call it first thing in main, before any
// thread starts. The soft limit found first is remembered for the programs
// started later. Returns the limit then in force.
std::size_t raise_descriptor_limit();

// The soft limit in force (a large number when unlimited).
std::size_t descriptor_limit();

// The limit a program started now gets, when it differs from this
// process's own: the soft limit the process started with (never above the
// current one), under the current hard limit. nullopt when the limit was
// never raised, or was lowered again since.
std::optional<struct rlimit> child_descriptor_limit();

}  // namespace plat
