// Packages that reach the agent: the package-stream requests 301 to 305
// (KOVALrecv_fpstream, declared with the other handlers in request_loop.h)
// and the two sides of a package file transfer (flag 0x10).
//
// A request brings two bulk pieces, the keyword override text and the
// channel descriptor ('B' a stream on a second connection, 'D' the package
// bytes themselves, 'F' a local file); the agent runs one operation of the
// package engine on that input and answers with three pieces: the status as
// decimal text with its NUL, the operation's log text, and the selection
// bitmask (count x 4 bytes, network order).
#pragma once

#include <cstdint>

struct connection_record;
struct fp_config;
class request_record;

// The agent flags that a finished request adds from the package's restart
// keywords: "Restart" words stop the agent and shut the machine down, "Reboot"
// words restart it. Only requests 301 and 302 with status 0 count; for 301
// the commit bit of the operation flags chooses nt_commit_option over
// nt_after_option (which needs the run-scripts bit), for 302 both removal
// keywords count.
uint32_t fpstream_restart_flags(int32_t code, int status, uint32_t op_flags, const fp_config& config);

// Sending side of a package transfer (cmd_send_file with flag 0x10): builds
// the package from the definition text in source (nullptr: standard input)
// and writes it to a new stream whose handle travels in the announcement req,
// then waits for the receiver's answer. 0, or -1 when the build or the
// receiver failed; a failure before the announcement answers the request
// being served, and a stream whose build failed is closed without its end
// mark, so the receiver never takes the part it got for a whole package.
int fpstream_send(connection_record* c, request_record* req, const char* source, uint32_t flags);

// Receiving side (cmd_recv_file with flag 0x10): opens the stream named by
// handle and installs the package from it, running its scripts and commit.
// 0 only when the install's status is 0, else -1.
int fpstream_recv_install(const char* handle);
