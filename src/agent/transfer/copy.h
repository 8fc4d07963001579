// File transfer routines of the agent. So far: the local copy.
#pragma once

// Copies source to dest, both taken below dir when dir is given (dir + "/" +
// name, no separator added when dir ends in '/' or '\'). flags 0x04 appends
// instead of replacing. 0, or -1 after a failure to open (message 520), a
// short write (550) or a read error (551).
int cmd_copy_file(const char* dir, const char* source, const char* dest, int flags);
