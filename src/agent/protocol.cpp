/*
 * Moves framed messages over a connection's socket: polling waits in one-second slices bounded by
 * the configured packet time-out, whole-message sends and receives, and the reply to a received
 * message. Sends and receives walk the group through next_in_group, sending the same bytes to each
 * member or reading one message from each. A failure stores a Win32-style code in that member's
 * last_socket_error, and in some paths the thread's last error, then returns -1. recv_msg clears
 * xfer.replied and sock_reply sets it, so each received message permits at most one reply.
 */
#include "agent/protocol.h"

#include <cerrno>
#include <vector>

#include "agent/agent_log.h"
#include "agent/config.h"
#include "agent/connection.h"
#include "agent/mp_platform.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/net.h"

namespace {

// Seconds a wait may run without progress; 600 when no configuration record is loaded.
int32_t packet_timeout() {
    config_record* cfg = config_get();
    return cfg ? cfg->RPCCommPacketTimeout : 600;
}

int sock_error_from_errno(int e) { return int(plat::win32_from_errno(e)); }

// One wait slice: poll the socket for `events` for at most ms milliseconds.
// Returns the poll result; a failure stores the socket error.
int poll_once(connection_record* c, short events, int ms) {
    int r = plat::net::wait(c->socket, events, ms);
    // An interrupted poll is recorded as 4, the value the wait loops test to retry instead of
    // failing.
    if (r < 0) c->last_socket_error = errno == EINTR ? 4 : sock_error_from_errno(errno);
    return r;
}

// The common shape of the read waits: one-second slices; limit < 0 means no
// limit; strict selects "gives up when elapsed > limit" (else >= limit).
int wait_read(connection_record* c, int loop, int64_t limit, bool strict) {
    if (!c) return -1;
    int64_t start = plat::monotonic_seconds();
    int r = 0;
    for (;;) {
        r = poll_once(c, plat::net::READABLE, 1000);
        if (r < 0) {
            if (c->last_socket_error == 4 && loop) continue;
            log_error(c->last_socket_error, 535);
            return r;
        }
        bool stop = r > 0;
        // The limit is checked before readiness is reported, so data arriving in the slice that
        // crosses the limit still yields -1. Example: strict with limit 600 gives up after 601
        // seconds; non-strict with limit 5 gives up at 5.
        if (limit >= 0) {
            int64_t elapsed = plat::monotonic_seconds() - start;
            if (strict ? elapsed > limit : elapsed >= limit) return -1;
        }
        if (!loop || stop) return r;
    }
}

}  // namespace

// ---- waits ----------------------------------------------------------------

int sock_wait_writable(connection_record* c, int loop) {
    if (!c) return -1;
    // A peer that stops reading must not hold the sender forever: give up
    // after the packet time-out without the socket becoming writable.
    int64_t limit = packet_timeout();
    int64_t start = plat::monotonic_seconds();
    for (;;) {
        // Without looping the poll does not block, and a busy socket returns 0 at once.
        int r = poll_once(c, plat::net::WRITABLE, loop ? 1000 : 0);
        if (r > 0) return r;
        if (r < 0) {
            if (c->last_socket_error == 4 && loop) continue;
            log_error(c->last_socket_error, 535);
            return r;
        }
        if (!loop) return 0;
        if (plat::monotonic_seconds() - start > limit) {
            // The time-out goes to both the socket error and the thread's last error, so the
            // caller and the log see the same cause.
            c->last_socket_error = int(plat::WSA_ETIMEDOUT);
            plat::set_last_error(plat::WSA_ETIMEDOUT);
            return -1;
        }
    }
}

int sock_wait_readable(connection_record* c, int loop) { return wait_read(c, loop, packet_timeout(), true); }

int sock_wait_readable_timed(connection_record* c, int loop, int seconds) {
    return wait_read(c, loop, seconds, false);
}

// No limit: with loop set, the wait ends only on readiness or a poll error.
int sock_wait_accept(connection_record* c, int loop) { return wait_read(c, loop, -1, true); }

// ---- send -----------------------------------------------------------------

int sock_send_msg(connection_record* c, std::span<const uint8_t> wire) {
    msg_header h;
    // The header length must pass msg_length_sound for its code and equal the span size exactly,
    // or nothing is sent.
    if (!c || !msg_header_decode(wire, h)) return -1;
    if (!msg_length_sound(h.length, h.code) || std::size_t(h.length) != wire.size()) return -1;
    int result = -1;
    // A send error ends only that member's send and the loop moves to the next member. A failed
    // wait returns -1 at once, and later members are not sent to.
    for (connection_record* m = c; m; m = m->next_in_group) {
        // Data bytes exclude the 20-byte header. They are counted before sending, so they include
        // bytes of a send that later fails.
        if (msg_is_data(h.code)) add_count(m->xfer.counters.data_bytes_sent, wire.size() - MSG_HEADER_SIZE);
        std::size_t done = 0;
        while (done < wire.size()) {
            if (sock_wait_writable(m, 1) < 0) return -1;
            long n = plat::net::send(m->socket, wire.data() + done, wire.size() - done);
            if (n < 0) {
                int e = errno;
                m->last_socket_error = sock_error_from_errno(e);
                if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
                log_error(m->last_socket_error, 529);
                result = -1;
                break;
            }
            done += std::size_t(n);
            // The result is the size of the last chunk, not the total: an 820-byte request sent as
            // 500 then 320 bytes returns 320.
            result = int(n);
        }
        add_count(m->xfer.counters.messages_sent, 1);
        add_count(m->xfer.counters.bytes_sent, done);
    }
    return result;
}

int sock_send_request(connection_record* c, const request_record& r) {
    std::array<uint8_t, REQUEST_BUFFER_SIZE> image{};
    return sock_send_msg(c, request_encode(r, image));
}

// ---- receive --------------------------------------------------------------

namespace {

// Reads exactly want bytes; 0 on success, -1 after logging.
int recv_exact(connection_record* m, uint8_t* p, std::size_t want, int seconds, bool header) {
    std::size_t got = 0;
    while (got < want) {
        // A negative seconds selects the packet time-out. Each wait starts its own clock, so the
        // bound applies per chunk, not to the whole message.
        int w = seconds < 0 ? sock_wait_readable(m, 1) : sock_wait_readable_timed(m, 1, seconds);
        if (w < 0) return -1;
        long n = plat::net::recv(m->socket, p + got, want - got);
        if (n == 0) {
            agent_log(1, 854);
            return -1;
        }
        if (n < 0) {
            int e = errno;
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) continue;
            m->last_socket_error = sock_error_from_errno(e);
            log_error(m->last_socket_error, 530);
            agent_log(1, header ? 853 : 855, int32_t(want - got));
            plat::set_last_error(uint32_t(m->last_socket_error));
            return -1;
        }
        // Only header bytes are added to this running total.
        if (header) misc_add_received(int32_t(n));
        got += std::size_t(n);
    }
    return 0;
}

int recv_msg(connection_record* c, std::span<uint8_t> buf, message_in& out, int seconds) {
    if (!c || buf.size() < MSG_HEADER_SIZE) return -1;
    int result = -1;
    for (connection_record* m = c; m; m = m->next_in_group) {
        if (recv_exact(m, buf.data(), MSG_HEADER_SIZE, seconds, true) < 0) return -1;
        msg_header h;
        msg_header_decode(buf, h);
        // A length the buffer cannot hold, or that the byte-order rule cannot
        // cover, ends the exchange before any body byte is read: the stream
        // is out of step from here on.
        if (!msg_length_sound(h.length, h.code) || std::size_t(h.length) > buf.size()) {
            agent_log(0x8002, 925, "Message length " + std::to_string(h.length) + " (code " + std::to_string(h.code) +
                                       ") refused; connection ended.");
            m->last_socket_error = int(plat::WSA_EMSGSIZE);
            plat::set_last_error(plat::WSA_EMSGSIZE);
            return -1;
        }
        // Example: a header length of 120 leaves 100 body bytes, read directly after the header.
        const std::size_t body = std::size_t(h.length) - MSG_HEADER_SIZE;
        if (recv_exact(m, buf.data() + MSG_HEADER_SIZE, body, seconds, false) < 0) return -1;
        add_count(m->xfer.counters.messages_received, 1);
        add_count(m->xfer.counters.bytes_received, uint64_t(h.length));
        out.wire_length = h.length;
        // The body view points into the caller's buffer and is valid only until that buffer is
        // reused.
        out.body = std::span<const uint8_t>(buf).subspan(MSG_HEADER_SIZE, body);
        if (msg_is_data(h.code)) {
            // Data blocks return the payload length in the header, while wire_length keeps the
            // full size: a 4116-byte block yields length 4096.
            h.length = int32_t(body);
            add_count(m->xfer.counters.data_bytes_received, body);
        }
        out.header = h;
        m->xfer.replied = 0;
        // With a group, each member's message overwrites out, so the caller sees only the last
        // member's message.
        result = out.wire_length;
    }
    return result;
}

}  // namespace

int sock_recv_msg(connection_record* c, std::span<uint8_t> buf, message_in& out) { return recv_msg(c, buf, out, -1); }

int sock_recv_msg_timed(connection_record* c, std::span<uint8_t> buf, message_in& out, int seconds) {
    // A negative limit is clamped to 0 to keep the timed path; passed through, it would select the
    // packet time-out wait.
    return recv_msg(c, buf, out, seconds < 0 ? 0 : seconds);
}

int sock_recv_request(connection_record* c, request_record& r) {
    std::array<uint8_t, REQUEST_BUFFER_SIZE> buf;
    message_in m;
    int n = sock_recv_msg(c, buf, m);
    // After a failure, r is decoded from an empty message instead of a partly filled buffer.
    request_decode(n < 0 ? message_in{} : m, r);
    return n;
}

int sock_reply(connection_record* c, int ok, int value) {
    if (!c) return 0;
    // A second reply to the same message is logged and dropped, returning 0 as for a missing
    // connection.
    if (c->xfer.replied == 1) {
        agent_log(1, 865, log_message_text(ok == 1 ? 768 : 769));
        return 0;
    }
    c->xfer.replied = 1;
    // The reply carries the thread's last error at this moment, so callers set that error before
    // replying.
    return sock_send_msg(c, reply_encode(ok, value, int32_t(plat::last_error())));
}
