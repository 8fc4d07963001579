// Waits on one endpoint's socket. Every wait blocks in the kernel in
// one-second slices, so that a limit or a stop is noticed within a second.
#pragma once

#include "agent/wire/endpoint.h"

// loop 0: one slice; otherwise until ready, a failure or the limit (the
// packet time-out; the timed read wait's own seconds; the accept wait none).
// > 0 ready, 0 nothing in one slice, -1 a failure or the limit.
int wire_wait_writable(wire_endpoint& e, int loop);
int wire_wait_readable(wire_endpoint& e, int loop);
int wire_wait_readable_timed(wire_endpoint& e, int loop, int seconds);
int wire_wait_accept(wire_endpoint& e, int loop);
