#include "agent/wire/waits.h"

#include <cerrno>

#include "agent/base/log.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/net.h"

namespace {

int32_t packet_timeout(const wire_endpoint& e) {
    return e.hooks && e.hooks->packet_timeout ? e.hooks->packet_timeout() : 600;
}


// One wait slice: poll the socket for `events` for at most ms milliseconds.
// Returns the poll result; a failure stores the socket error.
int poll_once(wire_endpoint& e, short events, int ms) {
    int r = plat::net::wait(e.socket, events, ms);
    if (r < 0) e.last_error = errno == EINTR ? 4 : int(plat::win32_from_errno(errno));
    return r;
}

// The common shape of the read waits: one-second slices; limit < 0 means no
// limit; strict selects "gives up when elapsed > limit" (else >= limit).
int wait_read(wire_endpoint& e, int loop, int64_t limit, bool strict) {
    int64_t start = plat::monotonic_seconds();
    int r = 0;
    for (;;) {
        r = poll_once(e, plat::net::READABLE, 1000);
        if (r < 0) {
            if (e.last_error == 4 && loop) continue;
            log_error(e.last_error, 535);
            return r;
        }
        bool stop = r > 0;
        if (limit >= 0) {
            int64_t elapsed = plat::monotonic_seconds() - start;
            if (strict ? elapsed > limit : elapsed >= limit) return -1;
        }
        if (!loop || stop) return r;
    }
}

}  // namespace

int wire_wait_writable(wire_endpoint& e, int loop) {
    // A peer that stops reading must not hold the sender forever: give up
    // after the packet time-out without the socket becoming writable.
    int64_t limit = packet_timeout(e);
    int64_t start = plat::monotonic_seconds();
    for (;;) {
        int r = poll_once(e, plat::net::WRITABLE, loop ? 1000 : 0);
        if (r > 0) return r;
        if (r < 0) {
            if (e.last_error == 4 && loop) continue;
            log_error(e.last_error, 535);
            return r;
        }
        if (!loop) return 0;
        if (plat::monotonic_seconds() - start > limit) {
            e.last_error = int(plat::WSA_ETIMEDOUT);
            plat::set_last_error(plat::WSA_ETIMEDOUT);
            return -1;
        }
    }
}

int wire_wait_readable(wire_endpoint& e, int loop) { return wait_read(e, loop, packet_timeout(e), true); }

int wire_wait_readable_timed(wire_endpoint& e, int loop, int seconds) { return wait_read(e, loop, seconds, false); }

int wire_wait_accept(wire_endpoint& e, int loop) { return wait_read(e, loop, -1, true); }

