// Waits on one endpoint's socket. A wait with a limit blocks in the kernel
// for the whole of it, so that an idle connection costs no wake-ups; what
// must end a wait early (the exit path) shuts the socket down.
#pragma once

#include <cstdint>

#include "agent/wire/endpoint.h"

// loop 0: one slice of a second at most; otherwise until ready, a failure or
// the limit (the packet time-out; the timed read wait's own seconds; the
// accept wait none). > 0 ready, 0 nothing in one slice, -1 a failure or the
// limit.
int wire_wait_writable(wire_endpoint& e, int loop);
int wire_wait_readable(wire_endpoint& e, int loop);
int wire_wait_readable_timed(wire_endpoint& e, int loop, int seconds);
int wire_wait_accept(wire_endpoint& e, int loop);
// Seconds a wait for the peer may last: the packet time-out (at least 1).
int32_t wire_packet_timeout(const wire_endpoint& e);
