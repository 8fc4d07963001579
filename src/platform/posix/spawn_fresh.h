// How the layer starts every program: standard input from /dev/null, no
// descriptor of the caller's beyond 0 to 2 (a listening socket inherited by
// a script would keep its port taken), the signal state a fresh program has
// whatever the calling thread blocks or ignores, the descriptor limit the
// process started with (descriptor_limit.h: a program that still uses
// select() breaks above 1024), and optionally a session of its own (no
// terminal) and a standard output of the caller's. Not for use above the
// layer.
#pragma once

#include <sys/types.h>

namespace plat::detail {

// argv[0] is searched on the PATH of envp when it names no folder. out_fd,
// when not -1, becomes the program's standard output. 0, or an errno when
// the process could not be made or its program could not be run (the
// process is then collected).
int spawn_fresh(pid_t& pid, char* const argv[], char* const envp[], bool own_session, int out_fd = -1);

// Puts every signal's disposition back to its default, as a fresh program
// has them: also the two that the C library keeps for itself and refuses to
// set, which a program may have inherited ignored. Async-signal-safe, for a
// child between fork and exec.
void default_signal_dispositions();

}  // namespace plat::detail
