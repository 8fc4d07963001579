#include "agent/wire/waits.h"

#include <cerrno>
#include <chrono>
#include <climits>

#include "agent/base/log.h"
#include "platform/error.h"
#include "platform/net.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Waits for events for at most limit seconds (< 0: without a bound), in one
// call to the kernel unless a signal interrupts it (loop: the wait goes on
// for what is left; else it ends with last_error 4). > 0 ready, 0 at the
// limit, -1 with last_error set.
int wait_for(wire_endpoint& e, short events, int64_t limit, bool loop) {
    const auto deadline = clock_type::now() + std::chrono::seconds(limit < 0 ? 0 : limit);
    for (;;) {
        int ms = -1;
        if (limit >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
            ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
        }
        const int r = plat::net::wait(e.socket, events, ms);
        if (r > 0) return r;
        if (r == 0) {
            // A bound past INT_MAX milliseconds is waited out in parts.
            if (limit < 0 || clock_type::now() < deadline) continue;
            return 0;
        }
        e.last_error = errno == EINTR ? 4 : int(plat::win32_from_errno(errno));
        if (e.last_error == 4 && loop) continue;
        return -1;
    }
}

// The read waits: one slice of a second (loop 0), or the whole limit (< 0:
// none). -1 at the limit, with nothing logged.
int wait_read(wire_endpoint& e, int loop, int64_t limit) {
    if (!loop) {
        const int r = wait_for(e, plat::net::READABLE, 1, false);
        if (r < 0) log_error(e.last_error, 535);
        return r;
    }
    const int r = wait_for(e, plat::net::READABLE, limit, true);
    if (r < 0) log_error(e.last_error, 535);
    if (r == 0) {
        e.last_error = int(plat::WSA_ETIMEDOUT);
        plat::set_last_error(plat::WSA_ETIMEDOUT);
        return -1;
    }
    return r;
}

}  // namespace

int32_t wire_packet_timeout(const wire_endpoint& e) {
    const int32_t t = e.hooks && e.hooks->packet_timeout ? e.hooks->packet_timeout() : 600;
    // A setting of 0 or less gives a wait its least: one second.
    return t < 1 ? 1 : t;
}

int64_t message_time::left_ms(const wire_endpoint& e) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch()).count();
    if (deadline_ms_ < 0) deadline_ms_ = now + 1000 * int64_t(seconds_ < 0 ? wire_packet_timeout(e) : seconds_);
    return deadline_ms_ - now;
}

int wire_wait_within(wire_endpoint& e, short events, message_time& t) {
    for (;;) {
        const int64_t left = t.left_ms(e);
        if (left <= 0) {
            errno = ETIMEDOUT;
            e.last_error = int(plat::WSA_ETIMEDOUT);
            plat::set_last_error(plat::WSA_ETIMEDOUT);
            return 0;
        }
        const int r = plat::net::wait(e.socket, events, left > INT_MAX ? INT_MAX : int(left));
        if (r > 0) return r;
        if (r == 0 || errno == EINTR) continue;  // the time left is taken again
        e.last_error = int(plat::win32_from_errno(errno));
        log_error(e.last_error, 535);
        return -1;
    }
}

int wire_wait_writable(wire_endpoint& e, int loop) {
    // A peer that stops reading must not hold the sender forever: give up
    // after the packet time-out without the socket becoming writable.
    const int r = wait_for(e, plat::net::WRITABLE, loop ? wire_packet_timeout(e) : 0, loop != 0);
    if (r < 0) {
        log_error(e.last_error, 535);
        return r;
    }
    if (r == 0 && loop) {
        e.last_error = int(plat::WSA_ETIMEDOUT);
        plat::set_last_error(plat::WSA_ETIMEDOUT);
        return -1;
    }
    return r;
}

int wire_wait_readable(wire_endpoint& e, int loop) { return wait_read(e, loop, wire_packet_timeout(e)); }

int wire_wait_readable_timed(wire_endpoint& e, int loop, int seconds) { return wait_read(e, loop, seconds); }

int wire_wait_accept(wire_endpoint& e, int loop) { return wait_read(e, loop, -1); }
