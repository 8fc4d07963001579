#include "agent/protocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "agent/agent_log.h"
#include "agent/config.h"
#include "agent/connection.h"
#include "agent/mp_platform.h"
#include "platform/error.h"

namespace {

int64_t clock_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int32_t packet_timeout() {
    config_record* cfg = config_get();
    return cfg ? cfg->RPCCommPacketTimeout : 600;
}

int sock_error_from_errno(int e) { return int(plat::win32_from_errno(e)); }

// One wait slice: poll the socket for `events` for at most ms milliseconds.
// Returns the poll result; a failure stores the socket error.
int poll_once(connection_record* c, short events, int ms) {
    pollfd p{c->socket, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) c->last_socket_error = errno == EINTR ? 4 : sock_error_from_errno(errno);
    return r;
}

// The common shape of the read waits: one-second slices; limit < 0 means no
// limit; strict selects "gives up when elapsed > limit" (else >= limit).
int wait_read(connection_record* c, int loop, int64_t limit, bool strict) {
    if (!c) return -1;
    int64_t start = clock_seconds();
    int r = 0;
    for (;;) {
        r = poll_once(c, POLLIN, 1000);
        if (r < 0) {
            if (c->last_socket_error == 4 && loop) continue;
            log_error(c->last_socket_error, 535);
            return r;
        }
        bool stop = r > 0;
        if (limit >= 0) {
            int64_t elapsed = clock_seconds() - start;
            if (strict ? elapsed > limit : elapsed >= limit) return -1;
        }
        if (!loop || stop) return r;
    }
}

}  // namespace

void msg_swap_word(std::span<uint8_t> b, std::size_t off, bool to_network) {
    if (to_network) put_be32(b, off, get_host32(b, off));
    else put_host32(b, off, get_be32(b, off));
}

bool msg_words_converted(int32_t length, int32_t code) {
    return length > int32_t(MSG_HEADER_SIZE) && code != MSG_DATA_MORE && code != MSG_DATA_LAST;
}

void msg_convert_header(std::span<uint8_t> msg, bool to_network) {
    for (std::size_t off = 0; off < MSG_HEADER_SIZE; off += 4) msg_swap_word(msg, off, to_network);
}

void msg_convert(std::span<uint8_t> msg, bool to_network) {
    int32_t length, code;
    if (to_network) {
        length = get_host32(msg, OFF_LENGTH), code = get_host32(msg, OFF_CODE);
        msg_convert_header(msg, true);
    } else {
        msg_convert_header(msg, false);
        length = get_host32(msg, OFF_LENGTH), code = get_host32(msg, OFF_CODE);
    }
    if (msg_words_converted(length, code) && msg.size() >= 52)
        for (std::size_t off = OFF_FLAGS; off <= OFF_MODE; off += 4) msg_swap_word(msg, off, to_network);
}

msg_header msg_header_get(std::span<const uint8_t> m) {
    return {get_host32(m, OFF_LENGTH), get_host32(m, OFF_CODE), get_host32(m, OFF_OK), get_host32(m, OFF_VALUE),
            get_host32(m, OFF_ERROR)};
}

void msg_header_put(std::span<uint8_t> m, const msg_header& h) {
    put_host32(m, OFF_LENGTH, h.length);
    put_host32(m, OFF_CODE, h.code);
    put_host32(m, OFF_OK, h.ok);
    put_host32(m, OFF_VALUE, h.value);
    put_host32(m, OFF_ERROR, h.error);
}

std::string_view msg_text_get(std::span<const uint8_t> msg, std::size_t off, std::size_t size) {
    const char* p = reinterpret_cast<const char*>(msg.data() + off);
    std::size_t n = 0;
    while (n < size && p[n]) ++n;
    return {p, n};
}

void msg_text_set(std::span<uint8_t> msg, std::size_t off, std::size_t size, std::string_view text) {
    std::size_t n = std::min(text.size(), size - 1);
    std::memset(msg.data() + off, 0, size);
    std::memcpy(msg.data() + off, text.data(), n);
}

std::span<const uint8_t> request_record::message() const {
    int32_t len = length();
    std::size_t n = len < 0 ? 0 : std::min<std::size_t>(std::size_t(len), raw.size());
    return std::span<const uint8_t>(raw).first(n);
}

void request_record::settle(std::size_t got) {
    if (got < raw.size()) std::memset(raw.data() + got, 0, raw.size() - got);
    raw[OFF_PATH + REQUEST_TEXT_SIZE - 1] = 0;
    raw[OFF_PATH2 + REQUEST_TEXT_SIZE - 1] = 0;
    raw[OFF_NAME + REQUEST_TEXT_SIZE - 1] = 0;
}

std::array<uint8_t, MSG_HEADER_SIZE> reply_record(int32_t ok, int32_t value, int32_t error) {
    std::array<uint8_t, MSG_HEADER_SIZE> r{};
    msg_header_put(r, {int32_t(MSG_HEADER_SIZE), MSG_REPLY, ok, value, error});
    return r;
}

std::size_t data_block_build(std::span<uint8_t> out, std::span<const uint8_t> payload, bool last, int32_t seq,
                             int32_t error) {
    std::size_t n = MSG_HEADER_SIZE + payload.size();
    msg_header_put(out, {int32_t(n), last ? MSG_DATA_LAST : MSG_DATA_MORE, 1, seq, error});
    if (!payload.empty()) std::memcpy(out.data() + MSG_HEADER_SIZE, payload.data(), payload.size());
    return n;
}

// ---- system information ----------------------------------------------------

std::array<uint8_t, SYSINFO_SIZE> sysinfo_encode(const sysinfo_record& r) {
    std::array<uint8_t, SYSINFO_SIZE> m{};
    msg_header_put(m, {int32_t(SYSINFO_SIZE), MSG_DATA_MORE, 1, 0, 0});
    const int32_t words[] = {r.host_type,     r.version_major, r.version_minor,  r.fpu_present,    r.const_640,
                             r.floppy_drives, r.serial_ports,  r.os_major,       r.os_minor,       r.total_physical,
                             r.avail_physical, r.total_virtual, r.avail_virtual};
    for (std::size_t i = 0; i < std::size(words); ++i) put_host32(m, 20 + 4 * i, words[i]);
    msg_text_set(m, OFF_SYSINFO_HOST_NAME, SYSINFO_HOST_NAME_SIZE, r.host_name);
    return m;
}

sysinfo_record sysinfo_decode(std::span<const uint8_t, SYSINFO_SIZE> m) {
    sysinfo_record r;
    int32_t* words[] = {&r.host_type,      &r.version_major,  &r.version_minor, &r.fpu_present,    &r.const_640,
                        &r.floppy_drives,  &r.serial_ports,   &r.os_major,      &r.os_minor,       &r.total_physical,
                        &r.avail_physical, &r.total_virtual,  &r.avail_virtual};
    for (std::size_t i = 0; i < std::size(words); ++i) *words[i] = get_host32(m, 20 + 4 * i);
    // Taken only up to the field's last byte, whatever the sender put there.
    r.host_name = std::string(msg_text_get(m, OFF_SYSINFO_HOST_NAME, SYSINFO_HOST_NAME_SIZE - 1));
    return r;
}

int sock_sysinfo_order(std::span<uint8_t, SYSINFO_PLATFORM_SIZE> part, int direction) {
    bool to_net = direction == 1;
    int32_t host_type = to_net ? get_host32(part, 0) : 0;
    for (std::size_t off = 0; off < 12; off += 4) msg_swap_word(part, off, to_net);
    if (!to_net) host_type = get_host32(part, 0);
    // Message offsets 32 up to the last converted field, by host type.
    std::size_t last = 0;
    switch (host_type) {
    case 8: last = 44; break;
    case 1:
    case 2: last = 52; break;
    case 4:
    case 0x1000:
    case 0x10: last = 68; break;
    default: break;
    }
    for (std::size_t off = 32; last && off <= last; off += 4) msg_swap_word(part, off - 20, to_net);
    return 0;
}

// ---- waits ----------------------------------------------------------------

int sock_wait_writable(connection_record* c, int loop) {
    if (!c) return -1;
    // A peer that stops reading must not hold the sender forever: give up
    // after the packet time-out without the socket becoming writable.
    int64_t limit = packet_timeout();
    int64_t start = clock_seconds();
    for (;;) {
        int r = poll_once(c, POLLOUT, loop ? 1000 : 0);
        if (r > 0) return r;
        if (r < 0) {
            if (c->last_socket_error == 4 && loop) continue;
            log_error(c->last_socket_error, 535);
            return r;
        }
        if (!loop) return 0;
        if (clock_seconds() - start > limit) {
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

int sock_wait_accept(connection_record* c, int loop) { return wait_read(c, loop, -1, true); }

// ---- send -----------------------------------------------------------------

int sock_send_msg(connection_record* c, std::span<const uint8_t> msg) {
    if (!c || msg.size() < MSG_HEADER_SIZE) return -1;
    int32_t length = get_host32(msg, OFF_LENGTH);
    int32_t code = get_host32(msg, OFF_CODE);
    if (length < int32_t(MSG_HEADER_SIZE) || std::size_t(length) > msg.size()) return -1;
    if (msg_words_converted(length, code) && length < 52) return -1;
    int result = -1;
    for (connection_record* m = c; m; m = m->next_in_group) {
        std::vector<uint8_t> copy(msg.begin(), msg.begin() + length);
        if (length > int32_t(MSG_HEADER_SIZE) && !msg_words_converted(length, code))
            add_count(m->xfer.counters.data_bytes_sent, uint64_t(length) - MSG_HEADER_SIZE);
        msg_convert(copy, true);
        std::size_t done = 0;
        while (done < copy.size()) {
            if (sock_wait_writable(m, 1) < 0) return -1;
            ssize_t n = ::send(m->socket, copy.data() + done, copy.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                int e = errno;
                m->last_socket_error = sock_error_from_errno(e);
                if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
                log_error(m->last_socket_error, 529);
                result = -1;
                break;
            }
            done += std::size_t(n);
            result = int(n);
        }
        add_count(m->xfer.counters.messages_sent, 1);
        add_count(m->xfer.counters.bytes_sent, done);
    }
    return result;
}

// ---- receive --------------------------------------------------------------

namespace {

// Reads exactly want bytes; 0 on success, -1 after logging.
int recv_exact(connection_record* m, uint8_t* p, std::size_t want, int seconds, bool header) {
    std::size_t got = 0;
    while (got < want) {
        int w = seconds < 0 ? sock_wait_readable(m, 1) : sock_wait_readable_timed(m, 1, seconds);
        if (w < 0) return -1;
        ssize_t n = ::recv(m->socket, p + got, want - got, 0);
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
        if (header) misc_add_received(int32_t(n));
        got += std::size_t(n);
    }
    return 0;
}

int recv_msg(connection_record* c, std::span<uint8_t> buf, int seconds) {
    if (!c || buf.size() < MSG_HEADER_SIZE) return -1;
    int result = -1;
    for (connection_record* m = c; m; m = m->next_in_group) {
        if (recv_exact(m, buf.data(), MSG_HEADER_SIZE, seconds, true) < 0) return -1;
        msg_convert_header(buf, false);
        int32_t length = get_host32(buf, OFF_LENGTH);
        int32_t code = get_host32(buf, OFF_CODE);
        // A length the buffer cannot hold, or that the byte-order rule cannot
        // cover, ends the exchange before any body byte is read: the stream
        // is out of step from here on.
        bool bad = length < int32_t(MSG_HEADER_SIZE) || std::size_t(length) > buf.size() ||
                   (msg_words_converted(length, code) && length < 52);
        if (bad) {
            agent_log(0x8002, 925, "Message length " + std::to_string(length) + " (code " + std::to_string(code) +
                                       ") refused; connection ended.");
            m->last_socket_error = int(plat::WSA_EMSGSIZE);
            plat::set_last_error(plat::WSA_EMSGSIZE);
            return -1;
        }
        if (recv_exact(m, buf.data() + MSG_HEADER_SIZE, std::size_t(length) - MSG_HEADER_SIZE, seconds, false) < 0)
            return -1;
        add_count(m->xfer.counters.messages_received, 1);
        if (msg_words_converted(length, code))
            for (std::size_t off = OFF_FLAGS; off <= OFF_MODE; off += 4) msg_swap_word(buf, off, false);
        add_count(m->xfer.counters.bytes_received, uint64_t(length));
        if (code == MSG_DATA_MORE || code == MSG_DATA_LAST) {
            put_host32(buf, OFF_LENGTH, length - int32_t(MSG_HEADER_SIZE));
            add_count(m->xfer.counters.data_bytes_received, uint64_t(length) - MSG_HEADER_SIZE);
        }
        m->xfer.replied = 0;
        result = length;
    }
    return result;
}

}  // namespace

int sock_recv_msg(connection_record* c, std::span<uint8_t> buf) { return recv_msg(c, buf, -1); }

int sock_recv_msg_timed(connection_record* c, std::span<uint8_t> buf, int seconds) {
    return recv_msg(c, buf, seconds < 0 ? 0 : seconds);
}

int sock_recv_request(connection_record* c, request_record& r) {
    int n = sock_recv_msg(c, r.bytes());
    if (n < 0) {
        r.settle(0);
        return n;
    }
    r.settle(std::size_t(n));
    return n;
}

int sock_reply(connection_record* c, int ok, int value) {
    if (!c) return 0;
    if (c->xfer.replied == 1) {
        agent_log(1, 865, log_message_text(ok == 1 ? 768 : 769));
        return 0;
    }
    c->xfer.replied = 1;
    auto r = reply_record(ok, value, int32_t(plat::last_error()));
    return sock_send_msg(c, r);
}
