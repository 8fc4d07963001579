/*
 * Moves one bulk piece over an agent connection in both directions, one block at a time.
 * bdtsend_put cuts the string into payloads that fit a send block after the message header and
 * waits for each block's reply before sending the next. bdtsend_get takes blocks in sequence,
 * checks each against the announced total and what remains of it, appends the payload and answers
 * it. A broken stream goes through bdtsend_drop, which shuts the socket; a rule broken by the peer
 * goes through refuse, which answers once.
 */
#include "agent/transfer/bulk_piece.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "agent/base/log.h"
#include "agent/conn/messages.h"
#include "platform/error.h"
#include "platform/net.h"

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

// Refuses the block just received with one failure reply.
int refuse(connection_record* c, const std::string& why) {
    log_warning("Bulk piece refused: " + why + ".");
    plat::set_last_error(plat::ERR_INVALID_PARAMETER);
    if (sock_reply(c, 0, 0) < 0) bdtsend_drop(c, errno);
    // errno is set after the reply, so callers see EINVAL even when that reply failed and the
    // socket was shut.
    errno = EINVAL;
    return -1;
}

}  // namespace

void bdtsend_drop(connection_record* c, int saved_errno) {
    if (c && c->wire.socket >= 0) plat::net::shutdown(c->wire.socket);
    errno = saved_errno ? saved_errno : EIO;
}

int bdtsend_put(connection_record* c, std::string_view data) {
    if (!c) return -1;
    const std::size_t block = send_block_size(c);
    const std::size_t payload_max = block - MSG_HEADER_SIZE;
    std::vector<uint8_t> buf;
    try {
        // One buffer serves both the outgoing blocks and the incoming replies.
        buf.resize(std::max(block, REQUEST_BUFFER_SIZE));
    } catch (const std::bad_alloc&) {
        log_error(12, 543);
        return -1;
    }
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    data_block b;
    // The total travels as the bit pattern of the size in the signed error word; a size of 2^31 or
    // more reads as negative on the receiving side and is refused there.
    b.error = int32_t(uint32_t(data.size()));
    std::size_t off = 0;
    for (;;) {
        // For empty data n is 0 and last is true at once, so exactly one code-11 block with total
        // 0 goes out.
        const std::size_t n = std::min(payload_max, bytes.size() - off);
        const bool last = off + n == bytes.size();
        b.code = last ? MSG_DATA_LAST : MSG_DATA_MORE;
        b.payload = bytes.subspan(off, n);
        if (sock_send_msg(c, data_block_encode(b, buf)) < 0) {
            bdtsend_drop(c, errno);
            return -1;
        }
        off += n;
        message_in m;
        const int got = sock_recv_msg(c, buf, m);
        if (got < 0) {
            bdtsend_drop(c, errno);
            return -1;
        }
        // The block just sent had sequence number value; its reply must carry value + 1, which
        // this increment also makes the next block's number.
        ++b.value;
        // A refusal keeps the connection open, since the stream is still in step, and passes on
        // the peer's error word as the last error.
        if (m.header.code == MSG_REPLY && m.header.ok == 0) {
            plat::set_last_error(uint32_t(m.header.error));
            return -1;
        }
        if (m.header.code != MSG_REPLY || m.header.value != b.value) {
            agent_log(LOG_PLAIN | LOG_WARNING, 866);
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
        message_in m;
        if (sock_recv_msg(c, buf, m) < 0) {
            bdtsend_drop(c, errno);
            // A receive failing before any block arrived is reported as access denied.
            if (seq == 0) plat::set_last_error(plat::ERR_ACCESS_DENIED);
            return -1;
        }
        const msg_header& h = m.header;
        if (!msg_is_data(h.code))
            return refuse(c, "message of code " + std::to_string(h.code) + " in place of a data block");
        if (h.ok == 0) {
            // The sender gave the piece up; it waits for no answer.
            plat::set_last_error(uint32_t(h.error));
            agent_log(LOG_PLAIN | LOG_WARNING, 858);
            errno = ECANCELED;
            return -1;
        }
        if (h.value != seq)
            return refuse(c, "block " + std::to_string(h.value) + " in place of block " + std::to_string(seq));
        if (seq == 0) {
            // The cap is checked before any byte is taken, and the string grows only by appended
            // payloads.
            if (h.error < 0 || uint32_t(h.error) > cap)
                return refuse(c, "a total of " + std::to_string(h.error) + " bytes");
            total = uint32_t(h.error);
        } else if (uint32_t(h.error) != total) {
            return refuse(c, "the total changed to " + std::to_string(h.error) + " bytes");
        }
        const std::size_t n = m.body.size();
        // data.size() never exceeds total, so this cannot wrap: with total 10 and 6 bytes held, a
        // 5-byte block is refused.
        const std::size_t remaining = total - data.size();
        if (n > remaining) return refuse(c, "a block beyond the piece's total");
        if (h.code == MSG_DATA_LAST && n < remaining) {
            agent_log(LOG_PLAIN | LOG_WARNING, 867, remaining - n);
            return refuse(c, "the piece ended before its total");
        }
        try {
            data.append(reinterpret_cast<const char*>(m.body.data()), n);
        } catch (const std::bad_alloc&) {
            log_error(12, 543);
            return refuse(c, "no memory for the piece");
        }
        ++seq;
        // After the increment seq is n + 1, the value the sender expects for block n.
        if (sock_reply(c, 1, seq) < 0) {
            bdtsend_drop(c, errno);
            return -1;
        }
        // Reaching the total ends the piece even when the block's code was 10; an empty piece ends
        // after its first block.
        if (data.size() == total) return 0;
    }
}
