// Bulk pieces on an agent connection and the client of the package-stream
// requests.
#include "agent/bdtsend.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/agent_log.h"
#include "agent/connection.h"
#include "agent/protocol.h"
#include "platform/error.h"

namespace {

// The piece's blocks as this side sends them and as it takes them: as large
// as either block size of the connection (the connecting side adopts the
// sizes the accepting side proposed), and never smaller than the least a peer
// may ask for.
std::size_t send_block_size(const connection_record* c) {
    return std::size_t(std::max<int32_t>(c->send_block, BLOCK_SIZE_MIN));
}
std::size_t recv_block_size(const connection_record* c) {
    return std::size_t(std::max({c->recv_block, c->send_block, BLOCK_SIZE_MIN}));
}

// A receive that failed leaves the stream out of step (part of a message may
// be unread): the connection cannot carry another message.
void drop_connection(connection_record* c, int saved_errno) {
    if (c->socket >= 0) ::shutdown(c->socket, SHUT_RDWR);
    errno = saved_errno ? saved_errno : EIO;
}

// Refuses the block just received with one failure reply.
int refuse(connection_record* c, const std::string& why) {
    agent_log(0x8002, 925, "Bulk piece refused: " + why + ".");
    plat::set_last_error(plat::ERR_INVALID_PARAMETER);
    if (sock_reply(c, 0, 0) < 0) drop_connection(c, errno);
    errno = EINVAL;
    return -1;
}

}  // namespace

int bdtsend_put(connection_record* c, std::string_view data) {
    if (!c) return -1;
    const std::size_t block = send_block_size(c);
    const std::size_t payload_max = block - MSG_HEADER_SIZE;
    std::vector<uint8_t> buf;
    try {
        buf.resize(std::max(block, REQUEST_BUFFER_SIZE));
    } catch (const std::bad_alloc&) {
        log_error(12, 543);
        return -1;
    }
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    const int32_t total = int32_t(uint32_t(data.size()));
    std::size_t off = 0;
    int32_t seq = 0;
    for (;;) {
        const std::size_t n = std::min(payload_max, bytes.size() - off);
        const bool last = off + n == bytes.size();
        const std::size_t len = data_block_build(buf, bytes.subspan(off, n), last, seq, total);
        if (sock_send_msg(c, std::span<const uint8_t>(buf).first(len)) < 0) {
            drop_connection(c, errno);
            return -1;
        }
        off += n;
        const int got = sock_recv_msg(c, buf);
        if (got < 0) {
            drop_connection(c, errno);
            return -1;
        }
        ++seq;
        const msg_header h = msg_header_get(buf);
        if (h.code == MSG_REPLY && h.ok == 0) {
            plat::set_last_error(uint32_t(h.error));
            return -1;
        }
        if (h.code != MSG_REPLY || h.value != seq) {
            agent_log(1, 866);
            return -1;
        }
        if (last) return got;
    }
}

int bdtsend_get(connection_record* c, std::string& data, uint32_t cap) {
    data.clear();
    if (!c) return -1;
    std::vector<uint8_t> buf;
    try {
        buf.resize(std::max(recv_block_size(c), REQUEST_BUFFER_SIZE));
    } catch (const std::bad_alloc&) {
        log_error(12, 543);
        return -1;
    }
    int32_t seq = 0;
    uint32_t total = 0;
    for (;;) {
        if (sock_recv_msg(c, buf) < 0) {
            drop_connection(c, errno);
            if (seq == 0) plat::set_last_error(plat::ERR_ACCESS_DENIED);
            return -1;
        }
        const msg_header h = msg_header_get(buf);
        if (h.code != MSG_DATA_MORE && h.code != MSG_DATA_LAST)
            return refuse(c, "message of code " + std::to_string(h.code) + " in place of a data block");
        if (h.ok == 0) {
            // The sender gave the piece up; it waits for no answer.
            plat::set_last_error(uint32_t(h.error));
            agent_log(1, 858);
            errno = ECANCELED;
            return -1;
        }
        if (h.value != seq)
            return refuse(c, "block " + std::to_string(h.value) + " in place of block " + std::to_string(seq));
        if (seq == 0) {
            if (h.error < 0 || uint32_t(h.error) > cap)
                return refuse(c, "a total of " + std::to_string(h.error) + " bytes");
            total = uint32_t(h.error);
        } else if (uint32_t(h.error) != total) {
            return refuse(c, "the total changed to " + std::to_string(h.error) + " bytes");
        }
        const std::size_t n = std::size_t(h.length);
        const std::size_t remaining = total - data.size();
        if (n > remaining) return refuse(c, "a block beyond the piece's total");
        if (h.code == MSG_DATA_LAST && n < remaining) {
            agent_log(1, 867, remaining - n);
            return refuse(c, "the piece ended before its total");
        }
        try {
            data.append(reinterpret_cast<const char*>(buf.data() + MSG_HEADER_SIZE), n);
        } catch (const std::bad_alloc&) {
            log_error(12, 543);
            return refuse(c, "no memory for the piece");
        }
        ++seq;
        if (sock_reply(c, 1, seq) < 0) {
            drop_connection(c, errno);
            return -1;
        }
        if (data.size() == total) return 0;
    }
}

int32_t bdtsend_request_code(uint32_t flags) {
    if (flags & FPSTREAM_FLAG_INSTALL) return FPSTREAM_INSTALL;
    if (flags & FPSTREAM_FLAG_UNINSTALL) return FPSTREAM_UNINSTALL;
    if (flags & FPSTREAM_FLAG_BITS) return FPSTREAM_BITS;
    return FPSTREAM_SIZE;
}

int bdtsend_request(connection_record* c, std::string_view descriptor, std::string_view override_text,
                    std::string& log, std::vector<uint32_t>& words, int& status, uint32_t flags) {
    status = 0;
    log.clear();
    words.clear();
    if (!c) return -1;
    request_record r;
    r.clear(bdtsend_request_code(flags));
    r.set_flags(int32_t(flags));
    if (sock_send_msg(c, r.message()) < 0) {
        log_error(plat::crt_errno(errno ? errno : EIO), 538);
        return -1;
    }
    if (bdtsend_put(c, override_text) < 0 || bdtsend_put(c, descriptor) < 0) {
        log_error(plat::crt_errno(errno ? errno : EIO), 514);
        return -1;
    }
    std::string piece;
    if (bdtsend_get(c, piece) < 0) {
        log_error(plat::crt_errno(errno), 513);
        status = -1;
        return -1;
    }
    if (piece.empty()) {
        // The log and the bitmask would follow: with nothing to read them
        // against, the connection is closed rather than left out of step.
        log_error(EACCES, 513);
        drop_connection(c, EACCES);
        status = -1;
        return -1;
    }
    // The decimal text within the piece, as atoi reads it: blanks, a sign,
    // digits; anything after them ends it.
    std::size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) ++i;
    const bool negative = i < piece.size() && piece[i] == '-';
    if (i < piece.size() && (piece[i] == '-' || piece[i] == '+')) ++i;
    int64_t value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (piece[i] - '0'), int64_t(1) << 32);
    status = int(std::clamp<int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX));

    if (bdtsend_get(c, log) < 0) {
        log_error(plat::crt_errno(errno), 513);
        return -1;
    }
    if (bdtsend_get(c, piece) < 0) {
        log_error(plat::crt_errno(errno), 513);
        return -1;
    }
    words.resize(piece.size() / 4);
    for (std::size_t k = 0; k < words.size(); ++k) {
        uint32_t w;
        std::memcpy(&w, piece.data() + 4 * k, 4);
        words[k] = ntohl(w);
    }
    return 0;
}
