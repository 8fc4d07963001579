// The saved working directories: a process-wide stack kept in the agent's
// state (every call fails while there is none).
#pragma once

// Saves the working directory and, when dir is given, enters it (resolved
// inside its drive). 0 or -1.
int mp_push_dir(const char* dir);
// Returns to the directory saved last. 0 or -1.
int mp_pop_dir();
