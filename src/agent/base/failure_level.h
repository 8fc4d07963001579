// The journal priority of a failure, chosen where it is logged by what caused
// it. What others named, sent or did is a warning: a file or folder a peer
// named that is missing or refused, a server that cannot be reached or named,
// a peer that drops the connection. What failed on this machine is an error:
// I/O, memory, a full disk, no descriptors left. A number these lists do not
// know stays an error.
#pragma once

#include <cstdint>

#include "agent/base/log_levels.h"

// A failure on a name a peer gave (a file, a folder, a program), by its error
// in the C run-time numbering (as files and transfers log them): peer_level
// when the name is missing, leads through a file, is a folder where a file
// was asked, is too long, exists already or is refused; else LOG_ERROR.
int file_failure_level(int crt_error, int peer_level = LOG_WARNING);
// The same by a Win32 number (the platform layer's last error).
int file_failure_level_win32(uint32_t error, int peer_level = LOG_WARNING);

// A failure to reach or talk to a peer, by its Win32 / Windows Sockets number:
// peer_level when the peer, its name or the way to it is at fault (host not
// found, refused, unreachable, timed out, reset, aborted, shut down); else
// LOG_ERROR. peer_level is the caller's: LOG_WARNING, or LOG_FAILED where the
// failure ends the start.
int net_failure_level(int error, int peer_level = LOG_WARNING);
