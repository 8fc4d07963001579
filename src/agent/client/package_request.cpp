/*
 * Sends one package-stream request and its two bulk pieces, then reads back three pieces: a status
 * as decimal text, a log text and a bitmask of 32-bit words. bdtsend_request_code picks the
 * request code from the flags, and leading_integer parses the status within its piece.
 */
#include "agent/client/package_request.h"

#include <algorithm>
#include <cerrno>

#include "agent/base/log.h"
#include "agent/conn/messages.h"
#include "agent/transfer/bulk_piece.h"
#include "agent/wire/message.h"
#include "platform/error.h"
#include "platform/wire.h"

namespace {

// The leading decimal integer of a text, as atoi reads it (blanks, a sign,
// digits), never reading past the text's end; 0 without digits.
int leading_integer(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    int64_t value = 0;
    // Each step caps the value at 2^32, so a long digit run cannot overflow before the final
    // clamp; e.g. "  -42x" gives -42 and "99999999999" gives INT32_MAX.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t(1) << 32);
    return int(std::clamp<int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX));
}

}  // namespace

int32_t bdtsend_request_code(uint32_t flags) {
    // The first flag that is set wins: flags 0x60 choose install, and no flag at all chooses size.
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
    if (sock_send_request(c, r) < 0) {
        log_error(errno_or(EIO), 538);
        return -1;
    }
    // The override text goes out before the descriptor, the reverse of the parameter order.
    if (bdtsend_put(c, override_text) < 0 || bdtsend_put(c, descriptor) < 0) {
        log_error(errno_or(EIO), 514);
        return -1;
    }
    std::string piece;
    if (bdtsend_get(c, piece) < 0) {
        log_error(errno_or(EIO), 513);
        status = -1;
        return -1;
    }
    if (piece.empty()) {
        log_error(EACCES, 513);
        bdtsend_drop(c, EACCES);
        status = -1;
        return -1;
    }
    status = leading_integer(piece);
    if (bdtsend_get(c, log) < 0 || bdtsend_get(c, piece) < 0) {
        log_error(errno_or(EIO), 513);
        return -1;
    }
    plat::wire::Reader bits(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    // Only whole words are taken: a 10-byte piece gives 2 words and its last 2 bytes are not read.
    words.resize(piece.size() / 4);
    for (uint32_t& w : words) w = bits.u32();
    return 0;
}
