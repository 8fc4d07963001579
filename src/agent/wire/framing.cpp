#include "agent/wire/framing.h"

#include <cerrno>
#include <string>

#include "agent/base/log.h"
#include "agent/wire/waits.h"
#include "platform/error.h"
#include "platform/net.h"

int wire_send(wire_endpoint& e, std::span<const uint8_t> message) {
    msg_header h;
    if (!msg_header_decode(message, h)) return -1;
    if (!msg_length_sound(h.length, h.code) || std::size_t(h.length) != message.size()) return -1;
    if (msg_is_data(h.code)) add_count(e.counters.data_bytes_sent, message.size() - MSG_HEADER_SIZE);
    int result = -1;
    std::size_t done = 0;
    while (done < message.size()) {
        if (wire_wait_writable(e, 1) < 0) return -1;
        long n = plat::net::send(e.socket, message.data() + done, message.size() - done);
        if (n < 0) {
            int err = errno;
            e.last_error = int(plat::win32_from_errno(err));
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            log_error(e.last_error, 529);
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

// Reads exactly want bytes; 0 on success, -1 after logging.
int recv_exact(wire_endpoint& e, uint8_t* p, std::size_t want, int seconds, bool header) {
    std::size_t got = 0;
    while (got < want) {
        int w = seconds < 0 ? wire_wait_readable(e, 1) : wire_wait_readable_timed(e, 1, seconds);
        if (w < 0) return -1;
        long n = plat::net::recv(e.socket, p + got, want - got);
        if (n == 0) {
            agent_log(LOG_PLAIN, 854);
            return -1;
        }
        if (n < 0) {
            int err = errno;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            e.last_error = int(plat::win32_from_errno(err));
            log_error(e.last_error, 530);
            agent_log(LOG_PLAIN, header ? 853 : 855, int32_t(want - got));
            plat::set_last_error(uint32_t(e.last_error));
            return -1;
        }
        if (header && e.hooks && e.hooks->count_received) e.hooks->count_received(int32_t(n));
        got += std::size_t(n);
    }
    return 0;
}

}  // namespace

int wire_recv(wire_endpoint& e, std::span<uint8_t> buf, message_in& out, int seconds) {
    if (buf.size() < MSG_HEADER_SIZE) return -1;
    if (recv_exact(e, buf.data(), MSG_HEADER_SIZE, seconds, true) < 0) return -1;
    msg_header h;
    msg_header_decode(buf, h);
    // A length the buffer cannot hold, or that the byte-order rule cannot
    // cover, ends the exchange before any body byte is read: the stream is
    // out of step from here on.
    if (!msg_length_sound(h.length, h.code) || std::size_t(h.length) > buf.size()) {
        log_note("Message length " + std::to_string(h.length) + " (code " + std::to_string(h.code) +
                 ") refused; connection ended.");
        e.last_error = int(plat::WSA_EMSGSIZE);
        plat::set_last_error(plat::WSA_EMSGSIZE);
        return -1;
    }
    const std::size_t body = std::size_t(h.length) - MSG_HEADER_SIZE;
    if (recv_exact(e, buf.data() + MSG_HEADER_SIZE, body, seconds, false) < 0) return -1;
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
