#include "agent/wire/framing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "agent/base/failure_level.h"
#include "agent/base/log.h"
#include "agent/wire/waits.h"
#include "platform/error.h"
#include "platform/net.h"

// Both directions try the socket first and wait only when it cannot take or
// give anything yet: a stop-and-wait exchange then costs one send and one
// receive per message.

int wire_send(wire_endpoint& e, std::span<const uint8_t> message) {
    msg_header h;
    if (!msg_header_decode(message, h)) return -1;
    if (!msg_length_sound(h.length, h.code) || std::size_t(h.length) != message.size()) return -1;
    if (msg_is_data(h.code)) add_count(e.counters.data_bytes_sent, message.size() - MSG_HEADER_SIZE);
    int result = -1;
    std::size_t done = 0;
    // A peer that stops reading, or reads a byte now and then, holds the
    // sender no longer than the message's time.
    message_time time;
    while (done < message.size()) {
        long n = plat::net::send(e.socket, message.data() + done, message.size() - done, true);
        if (n < 0 && e.cut.load()) {
            e.last_error = 0;
            result = -2;
            break;
        }
        if (n < 0) {
            int err = errno;
            e.last_error = int(plat::win32_from_errno(err));
            if (err == EAGAIN || err == EWOULDBLOCK) {
                if (wire_wait_within(e, plat::net::WRITABLE, time) <= 0) return -1;
                continue;
            }
            if (err == EINTR) continue;
            // A peer that reset or left is a warning; this socket failing an error.
            log_error(e.last_error, 529, net_failure_level(e.last_error));
            result = -2;
            break;
        }
        done += std::size_t(n);
        result = int(n);
    }
    add_count(e.counters.messages_sent, 1);
    add_count(e.counters.bytes_sent, done);
    return result;
}

// ---- receive --------------------------------------------------------------

namespace {

// Receives at least one byte and at most room into p, waiting when nothing
// is there yet; the count, or -1 (after logging, unless a wait for the
// message's first byte reached its limit). want: the bytes still missing, for
// the log. The first byte of a message is waited for up to the limit; once
// part of it is here (started), the rest must come within the message's time.
long recv_some(wire_endpoint& e, uint8_t* p, std::size_t room, std::size_t want, int seconds, bool header,
               bool started, message_time& time) {
    // A blocking socket waits for the first byte in the receive itself,
    // bounded by its time-out.
    bool in_kernel = false;
    if (!started && e.blocking) {
        const int64_t limit = seconds < 0 ? int64_t(wire_packet_timeout(e)) : int64_t(seconds);
        in_kernel = limit > 0;
        if (in_kernel && e.recv_limit != limit) {
            if (plat::net::set_receive_timeout(e.socket, limit) == 0) e.recv_limit = limit;
            else in_kernel = false;
        }
    }
    for (;;) {
        long n = plat::net::recv(e.socket, p, room, !in_kernel);
        if (n > 0) return n;
        if (e.cut.load()) {
            e.last_error = 0;
            return -1;
        }
        if (n == 0) {
            agent_log(LOG_PLAIN | LOG_WARNING, 854);
            return -1;
        }
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (in_kernel) {  // the limit
                e.last_error = int(plat::WSA_ETIMEDOUT);
                plat::set_last_error(plat::WSA_ETIMEDOUT);
                return -1;
            }
            if (!started) {
                const int w = seconds < 0 ? wire_wait_readable(e, 1) : wire_wait_readable_timed(e, 1, seconds);
                if (w < 0) return -1;
                continue;
            }
            const int w = wire_wait_within(e, plat::net::READABLE, time);
            if (w > 0) continue;
            if (w == 0) {
                // A peer that trickles its message is cut when its time is up.
                log_error(e.last_error, 535, net_failure_level(e.last_error));
                agent_log(LOG_PLAIN | LOG_WARNING, header ? 853 : 855, int32_t(want));
                plat::set_last_error(uint32_t(e.last_error));
            }
            return -1;
        }
        if (err == EINTR) continue;
        e.last_error = int(plat::win32_from_errno(err));
        log_error(e.last_error, 530, net_failure_level(e.last_error));
        agent_log(LOG_PLAIN | LOG_WARNING, header ? 853 : 855, int32_t(want));
        plat::set_last_error(uint32_t(e.last_error));
        return -1;
    }
}

// The progress meter counts the bytes of each header as they arrive.
void count_header_bytes(wire_endpoint& e, std::size_t before, std::size_t after) {
    if (before >= MSG_HEADER_SIZE || !e.hooks || !e.hooks->count_received) return;
    e.hooks->count_received(int32_t(std::min(after, MSG_HEADER_SIZE) - before));
}

}  // namespace

int wire_recv(wire_endpoint& e, std::span<uint8_t> buf, message_in& out, int seconds) {
    if (buf.size() < MSG_HEADER_SIZE) return -1;
    // Bytes read ahead with the last message come first.
    std::size_t got = std::min(e.ahead.size(), buf.size());
    if (got) {
        std::memcpy(buf.data(), e.ahead.data(), got);
        e.ahead.erase(e.ahead.begin(), e.ahead.begin() + std::ptrdiff_t(got));
    }
    // The header, and with it as much of the body as has arrived: a message
    // that fits the buffer comes in one receive.
    message_time time(seconds);
    while (got < MSG_HEADER_SIZE) {
        long n = recv_some(e, buf.data() + got, buf.size() - got, MSG_HEADER_SIZE - got, seconds, true, got > 0,
                           time);
        if (n < 0) return -1;
        count_header_bytes(e, got, got + std::size_t(n));
        got += std::size_t(n);
    }
    msg_header h;
    msg_header_decode(buf, h);
    // A length the buffer cannot hold, or that the byte-order rule cannot
    // cover, ends the exchange before any more of the body is read: the
    // stream is out of step from here on.
    if (!msg_length_sound(h.length, h.code) || std::size_t(h.length) > buf.size()) {
        log_warning("Message length " + std::to_string(h.length) + " (code " + std::to_string(h.code) +
                    ") refused; connection ended.");
        e.last_error = int(plat::WSA_EMSGSIZE);
        plat::set_last_error(plat::WSA_EMSGSIZE);
        return -1;
    }
    const std::size_t length = std::size_t(h.length);
    while (got < length) {
        // The rest of the body alone: nothing of the next message.
        long n = recv_some(e, buf.data() + got, length - got, length - got, seconds, false, true, time);
        if (n < 0) return -1;
        got += std::size_t(n);
    }
    if (got > length) e.ahead.insert(e.ahead.begin(), buf.begin() + std::ptrdiff_t(length), buf.begin() + std::ptrdiff_t(got));
    const std::size_t body = length - MSG_HEADER_SIZE;
    add_count(e.counters.messages_received, 1);
    add_count(e.counters.bytes_received, uint64_t(h.length));
    out.wire_length = h.length;
    out.body = std::span<const uint8_t>(buf).subspan(MSG_HEADER_SIZE, body);
    if (msg_is_data(h.code)) {
        h.length = int32_t(body);
        add_count(e.counters.data_bytes_received, body);
    }
    out.header = h;
    e.replied = 0;
    return out.wire_length;
}
