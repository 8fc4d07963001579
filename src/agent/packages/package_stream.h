// The package-stream requests (301 to 305): a request brings two bulk pieces,
// the keyword override text and the channel descriptor ('B' a stream on a
// second connection, 'D' the package bytes themselves, 'F' a local file); the
// agent runs one operation of the package engine on that input and answers
// with three pieces: the status as decimal text with its NUL, the operation's
// log text, and the selection bitmask (count x 4 bytes, network order).
#pragma once

#include <cstdint>

#include "agent/conn/connection.h"
#include "agent/wire/message.h"

struct fp_config;

int32_t KOVALrecv_fpstream(connection_record* c, const request_record& r);

// The agent flags that a finished request adds from the package's restart
// keywords: "Restart" words stop the agent and shut the machine down, "Reboot"
// words restart it. Only requests 301 and 302 with status 0 count; for 301
// the commit bit of the operation flags chooses nt_commit_option over
// nt_after_option (which needs the run-scripts bit), for 302 both removal
// keywords count.
uint32_t fpstream_restart_flags(int32_t code, int status, uint32_t op_flags, const fp_config& config);
