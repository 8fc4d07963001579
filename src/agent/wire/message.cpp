/*
 * Encodes and decodes every kind of agent message through plat::wire Writer and Reader, so no
 * field sits at a hand-written offset. Each message opens with the five header words, written
 * without an order argument. A request adds eight words, three texts and a trailer. The helper
 * words_order decides whether those eight words go big-endian or in the sender's order. Replies
 * are a header alone, and data blocks put their payload straight after the header.
 */
#include "agent/wire/message.h"

#include <algorithm>
#include <cstring>

using plat::wire::order;
using plat::wire::Reader;
using plat::wire::Writer;

namespace {

// A request of length 820 and code 301 gets big; a data block (code 10 or 11) or a 20-byte
// header-only message gets sender.
order words_order(int32_t length, int32_t code) { return msg_words_converted(length, code) ? order::big : order::sender; }

}  // namespace

void msg_header_encode(const msg_header& h, Writer& w) {
    w.i32(h.length);
    w.i32(h.code);
    w.i32(h.ok);
    w.i32(h.value);
    w.i32(h.error);
}

msg_header msg_header_decode(Reader& r) {
    msg_header h;
    h.length = r.i32();
    h.code = r.i32();
    h.ok = r.i32();
    h.value = r.i32();
    h.error = r.i32();
    return h;
}

bool msg_header_decode(std::span<const uint8_t> bytes, msg_header& out) {
    Reader r(bytes);
    out = msg_header_decode(r);
    return r.ok();
}

std::array<uint8_t, MSG_HEADER_SIZE> msg_header_bytes(const msg_header& h) {
    std::array<uint8_t, MSG_HEADER_SIZE> out{};
    Writer w(out);
    msg_header_encode(h, w);
    return out;
}

std::span<const uint8_t> request_encode(const request_record& r, std::span<uint8_t, REQUEST_BUFFER_SIZE> out) {
    Writer w(out);
    msg_header_encode(r.head_, w);
    const order o = words_order(r.head_.length, r.head_.code);
    for (int32_t word : r.words_) w.i32(word, o);
    w.text(r.path_);
    w.text(r.path2_);
    w.text(r.name_);
    w.bytes(r.trailer_);
    // The length is clamped to [0, 824] whatever was written. A length of 820 returns the record
    // without the 4 trailer bytes, and a negative length returns an empty span.
    const std::size_t n = std::size_t(std::clamp<int32_t>(r.head_.length, 0, int32_t(REQUEST_BUFFER_SIZE)));
    return std::span<const uint8_t>(out).first(n);
}

void request_decode(const message_in& m, request_record& out) {
    out = request_record(request_record::blank{});
    out.head_ = m.header;
    // What the message does not carry reads as zero.
    std::array<uint8_t, REQUEST_BUFFER_SIZE - MSG_HEADER_SIZE> image{};
    // The image starts zeroed, so a short body leaves the rest zero. A 52-byte message copies only
    // its 32 word bytes, and its texts then read as empty. A body past 804 bytes is cut.
    std::copy_n(m.body.begin(), std::min(m.body.size(), image.size()), image.begin());
    Reader r(image);
    const order o = words_order(m.header.length, m.header.code);
    for (int32_t& word : out.words_) word = r.i32(o);
    r.text(out.path_);
    r.text(out.path2_);
    r.text(out.name_);
    r.bytes(out.trailer_);
    // Each text then ends at its field's last byte whatever the sender put there.
    out.path_.end_at_last();
    out.path2_.end_at_last();
    out.name_.end_at_last();
}

std::array<uint8_t, MSG_HEADER_SIZE> reply_encode(int32_t ok, int32_t value, int32_t error) {
    return msg_header_bytes({int32_t(MSG_HEADER_SIZE), MSG_REPLY, ok, value, error});
}

std::span<const uint8_t> data_block_encode(const data_block& b, std::span<uint8_t> out) {
    const std::size_t n = MSG_HEADER_SIZE + b.payload.size();
    // The block needs 20 + payload bytes; for a 100-byte payload, an out of 119 bytes yields an
    // empty span.
    if (out.size() < n) return {};
    Writer w(out.first(MSG_HEADER_SIZE));
    msg_header_encode({int32_t(n), b.code, b.ok, b.value, b.error}, w);
    uint8_t* at = out.data() + MSG_HEADER_SIZE;
    // memmove, because the payload may overlap out; no copy happens when it already sits in place.
    if (!b.payload.empty() && b.payload.data() != at) std::memmove(at, b.payload.data(), b.payload.size());
    return std::span<const uint8_t>(out).first(n);
}

data_block data_block_of(const message_in& m) {
    return data_block{m.header.code, m.header.ok, m.header.value, m.header.error, m.body};
}
