// How the layer starts every program: standard input from /dev/null, no
// descriptor of the caller's beyond 0 to 2 (a listening socket inherited by
// a script would keep its port taken), the signal state a fresh program has
// whatever the calling thread blocks or ignores, and optionally a session of
// its own (no terminal). Not for use above the layer.
#pragma once

#include <sys/types.h>

namespace plat::detail {

// argv[0] is searched on PATH. posix_spawnp's result: 0, or an errno.
int spawn_fresh(pid_t& pid, char* const argv[], char* const envp[], bool own_session);

}  // namespace plat::detail
