#include "agent/transfer/name_list.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "agent/base/log.h"
#include "agent/conn/messages.h"
#include "platform/error.h"

namespace {

// The payload a block of this connection can carry.
std::size_t payload_limit(const connection_record* c) {
    int32_t block = std::clamp(c->send_block, BLOCK_SIZE_MIN, BLOCK_SIZE_MAX);
    return std::size_t(block) - MSG_HEADER_SIZE;
}

// Sends text plus one NUL as a data block.
int send_text(connection_record* c, std::vector<uint8_t>& block, const std::string& text, bool last, int32_t seq) {
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return sock_send_msg(c, data_block_encode({last ? MSG_DATA_LAST : MSG_DATA_MORE, 1, seq, 0, payload}, block)) < 0
               ? -1
               : 0;
}

}  // namespace

int cmd_send_name_list(connection_record* c, const strvec* names) {
    if (!c) return -1;
    const std::size_t limit = payload_limit(c);
    std::vector<uint8_t> block(MSG_HEADER_SIZE + limit);
    std::array<uint8_t, REQUEST_BUFFER_SIZE> ack{};
    std::string text;
    int32_t seq = 0;
    if (names) {
        for (const std::string& name : *names) {
            // A name ends at a NUL, as it would as a C text.
            std::string_view n(name.data(), strnlen(name.data(), name.size()));
            if (n.size() + 2 > limit) {
                agent_log(LOG_NOTE | LOG_WARNING, MSG_TEXT,
                          "Name of " + std::to_string(n.size()) + " characters does not fit a block; left out of the list.");
                continue;
            }
            if (text.size() + n.size() + 2 > limit) {
                if (send_text(c, block, text, false, seq++) < 0) return -1;
                text.clear();
                // The acknowledgement's content does not matter, only that it
                // came. Without it the stream is out of step: nothing more goes.
                message_in answer;
                if (sock_recv_msg(c, ack, answer) < 0) return -1;
            }
            text.append(n);
            text += ' ';
        }
    }
    if (!text.empty()) text.pop_back();  // the last blank becomes the NUL
    if (send_text(c, block, text, true, seq) < 0) return -1;
    return 0;
}

int cmd_recv_name_list(connection_record* c, strvec& names) {
    if (!c) return -1;
    int32_t size = std::max({c->recv_block, c->send_block, int32_t(REQUEST_BUFFER_SIZE)});
    std::vector<uint8_t> block(std::size_t(std::min(size, BLOCK_SIZE_MAX)));
    strvec got;
    std::size_t total = 0;
    for (;;) {
        message_in m;
        if (sock_recv_msg(c, block, m) < 0) return -1;
        const data_block h = data_block_of(m);
        if (h.ok == 0) {
            agent_log(LOG_PLAIN | LOG_WARNING, 858);
            plat::set_last_error(uint32_t(h.error));
            return -1;
        }
        if (h.code != MSG_DATA_MORE && h.code != MSG_DATA_LAST) {
            agent_log(LOG_PLAIN | LOG_WARNING, 869);
            return -1;
        }
        // The payload is taken within its own length: a text that lacks its
        // NUL ends at the block's end.
        const std::size_t len = h.payload.size();
        total += len;
        if (total > NAME_LIST_MAX_BYTES) {
            log_warning("Name list larger than " + std::to_string(NAME_LIST_MAX_BYTES) + " bytes refused.");
            plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
            sock_reply(c, 0, 0);
            return -1;
        }
        std::string_view payload(reinterpret_cast<const char*>(h.payload.data()), len);
        if (strvec_split(payload, got, " ") < 0) {
            log_error(int(plat::last_error()), 552);
            sock_reply(c, 0, 0);
            return -1;
        }
        if (h.code == MSG_DATA_LAST) break;
        if (sock_reply(c, 1, 0) < 0) return -1;
    }
    names.insert(names.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return 0;
}
