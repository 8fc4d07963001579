/*
 * Runs each send and receive on the connection and then on every member of its send group in turn;
 * a null connection makes them give -1 and the reply give 0.
 */
#include "agent/conn/messages.h"

#include <array>

#include "agent/base/log.h"
#include "agent/wire/framing.h"
#include "agent/wire/waits.h"
#include "platform/error.h"

int sock_wait_writable(connection_record* c, int loop) { return c ? wire_wait_writable(c->wire, loop) : -1; }

int sock_wait_readable(connection_record* c, int loop) { return c ? wire_wait_readable(c->wire, loop) : -1; }

int sock_wait_readable_timed(connection_record* c, int loop, int seconds) {
    return c ? wire_wait_readable_timed(c->wire, loop, seconds) : -1;
}

int sock_wait_accept(connection_record* c, int loop) { return c ? wire_wait_accept(c->wire, loop) : -1; }

int sock_send_msg(connection_record* c, std::span<const uint8_t> wire) {
    msg_header h;
    if (!c || !msg_header_decode(wire, h)) return -1;
    // The header's length must suit its code and equal the whole span, so a truncated or padded
    // image is never sent.
    if (!msg_length_sound(h.length, h.code) || std::size_t(h.length) != wire.size()) return -1;
    int result = -1;
    for (connection_record* m = c; m; m = m->next_in_group) {
        const int r = wire_send(m->wire, wire);
        // A wait that failed ends the group's send; a send error goes on to
        // the next member.
        if (r == -1) return -1;
        // Other send errors become -1 but the loop goes on; only the last member's result is
        // returned, so an earlier member's error is hidden when the last succeeds.
        result = r < 0 ? -1 : r;
    }
    return result;
}

int sock_send_request(connection_record* c, const request_record& r) {
    std::array<uint8_t, REQUEST_BUFFER_SIZE> image{};
    return sock_send_msg(c, request_encode(r, image));
}

namespace {

int recv_group(connection_record* c, std::span<uint8_t> buf, message_in& out, int seconds) {
    if (!c) return -1;
    int result = -1;
    for (connection_record* m = c; m; m = m->next_in_group) {
        result = wire_recv(m->wire, buf, out, seconds);
        // The first failing member ends the receive, and later members are not read; members share
        // buf and out, which end up holding the last member's message.
        if (result < 0) return -1;
    }
    return result;
}

}  // namespace

int sock_recv_msg(connection_record* c, std::span<uint8_t> buf, message_in& out) { return recv_group(c, buf, out, -1); }

int sock_recv_msg_timed(connection_record* c, std::span<uint8_t> buf, message_in& out, int seconds) {
    // A negative count becomes 0, so it never reaches wire_recv as the -1 that the untimed receive
    // passes.
    return recv_group(c, buf, out, seconds < 0 ? 0 : seconds);
}

int sock_recv_request(connection_record* c, request_record& r) {
    std::array<uint8_t, REQUEST_BUFFER_SIZE> buf;
    message_in m;
    int n = sock_recv_msg(c, buf, m);
    // After a failed receive m may be partly filled, so a blank message is decoded instead.
    request_decode(n < 0 ? message_in{} : m, r);
    return n;
}

int sock_reply(connection_record* c, int ok, int value) {
    if (!c) return 0;
    // The flag set below lets a message get one reply; a second one logs 865 and sends nothing.
    if (c->wire.replied == 1) {
        agent_log(LOG_PLAIN | LOG_FAILED, 865, log_message_text(ok == 1 ? 768 : 769));
        return 0;
    }
    c->wire.replied = 1;
    return sock_send_msg(c, reply_encode(ok, value, int32_t(plat::last_error())));
}

int32_t sock_refuse_unknown(connection_record* c) {
    // Error 22 is set first because sock_reply sends the thread's last error with the refusal.
    plat::set_last_error(22);
    sock_reply(c, 0, 0);
    agent_log(LOG_PLAIN | LOG_WARNING, 869);
    return 0;
}
