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

// The time one message has to come in, or to go out, whole: the packet
// time-out (or a caller's seconds), counted from the first time the exchange
// must wait for more of it. A peer that trickles its bytes is thus bounded by
// the message, not by each byte. The clock is read only then: a message that
// goes through without such a wait never reads it.
class message_time {
public:
    // seconds < 0: the endpoint's packet time-out, taken when first needed.
    explicit message_time(int seconds = -1) : seconds_(seconds) {}
    // Milliseconds left (the first call starts the count); <= 0: run out.
    int64_t left_ms(const wire_endpoint& e);

private:
    int seconds_;
    int64_t deadline_ms_ = -1;
};

// Waits until the socket is ready for events, within what is left of the
// message's time. > 0 ready; 0 the time ran out (last_error 10060, nothing
// logged); -1 the wait failed (logged).
int wire_wait_within(wire_endpoint& e, short events, message_time& t);
