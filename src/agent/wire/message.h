// The agent protocol's messages as typed records, and their one codec: the
// 20-byte header that opens every message, the request record (also the
// hello and every answer that echoes a request), the reply and the data
// block. A message is decoded once when it arrives and encoded once when it
// leaves; nothing reads or writes a message at a hand-written offset.
//
// The byte-order rule, which older peers rely on: the five header words
// always travel big-endian; the eight words after them do only when the
// message is longer than its header and is no data block; every other word
// travels in the sender's order, and texts and payloads as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/wire.h"

// Message codes that are not requests.
inline constexpr int32_t MSG_REPLY = 5;
inline constexpr int32_t MSG_HELLO = 8;
inline constexpr int32_t MSG_DATA_MORE = 10;
inline constexpr int32_t MSG_DATA_LAST = 11;
inline constexpr int32_t MSG_REDIRECT = 14;
inline constexpr int32_t MSG_RELAY_LOGIN = 37;

// Request codes of the package-stream requests.
inline constexpr int32_t FPSTREAM_INSTALL = 301;
inline constexpr int32_t FPSTREAM_UNINSTALL = 302;
inline constexpr int32_t FPSTREAM_SIZE = 303;
inline constexpr int32_t FPSTREAM_BITS = 304;
inline constexpr int32_t FPSTREAM_DUMP = 305;

inline constexpr std::size_t MSG_HEADER_SIZE = 20;
inline constexpr std::size_t REQUEST_SIZE = 820;
inline constexpr std::size_t REQUEST_BUFFER_SIZE = 824;  // a request may carry 4 bytes past its record
inline constexpr std::size_t REQUEST_TEXT_SIZE = 256;
// The shortest message whose eight words travel converted.
inline constexpr std::size_t MSG_WORDS_END = 52;

struct msg_header {
    int32_t length = 0;
    int32_t code = 0;
    int32_t ok = 0;
    int32_t value = 0;
    int32_t error = 0;
    bool operator==(const msg_header&) const = default;
};

inline bool msg_is_data(int32_t code) { return code == MSG_DATA_MORE || code == MSG_DATA_LAST; }
// Whether the eight words after the header travel big-endian.
inline bool msg_words_converted(int32_t length, int32_t code) {
    return length > int32_t(MSG_HEADER_SIZE) && !msg_is_data(code);
}
// The length a message may have at all: its header, and the eight words
// whole where they travel converted.
inline bool msg_length_sound(int32_t length, int32_t code) {
    return length >= int32_t(MSG_HEADER_SIZE) && !(msg_words_converted(length, code) && length < int32_t(MSG_WORDS_END));
}

void msg_header_encode(const msg_header& h, plat::wire::Writer& w);
msg_header msg_header_decode(plat::wire::Reader& r);
std::array<uint8_t, MSG_HEADER_SIZE> msg_header_bytes(const msg_header& h);
// The header from the first 20 bytes; false when fewer arrived.
bool msg_header_decode(std::span<const uint8_t> bytes, msg_header& out);

// A message as it arrived: its header (for a data block, length is the
// payload's length) and the bytes after the header.
struct message_in {
    msg_header header;
    std::span<const uint8_t> body;
    int32_t wire_length = 0;  // header and body
};

// One request (also the hello, its answer and echoed answers).
class request_record {
public:
    using text = plat::wire::fixed_text<REQUEST_TEXT_SIZE>;

    request_record() { clear(); }
    // Everything zero, length 820 and the given code.
    void clear(int32_t code = 0) {
        *this = request_record(blank{});
        head_.length = int32_t(REQUEST_SIZE);
        head_.code = code;
    }

    const msg_header& header() const { return head_; }
#define KVE_REQ_WORD(name, field)                  \
    int32_t name() const { return field; }         \
    void set_##name(int32_t v) { field = v; }
    KVE_REQ_WORD(length, head_.length)
    KVE_REQ_WORD(code, head_.code)
    KVE_REQ_WORD(ok, head_.ok)
    KVE_REQ_WORD(value, head_.value)
    KVE_REQ_WORD(error, head_.error)
    KVE_REQ_WORD(flags, words_[0])
    KVE_REQ_WORD(send_block, words_[1])
    KVE_REQ_WORD(recv_block, words_[2])
    KVE_REQ_WORD(size, words_[3])
    KVE_REQ_WORD(atime, words_[4])
    KVE_REQ_WORD(mtime, words_[5])
    KVE_REQ_WORD(ctime, words_[6])
    KVE_REQ_WORD(mode, words_[7])
#undef KVE_REQ_WORD

    // Texts end at their NUL, at the latest at their 256th byte; set cuts to
    // 255 characters.
    std::string_view path() const { return path_.view(); }
    std::string_view path2() const { return path2_.view(); }
    std::string_view name() const { return name_.view(); }
    void set_path(std::string_view t) { path_.assign(t); }
    void set_path2(std::string_view t) { path2_.assign(t); }
    void set_name(std::string_view t) { name_.assign(t); }

    bool operator==(const request_record&) const = default;

private:
    struct blank {};
    explicit request_record(blank) {}
    friend std::span<const uint8_t> request_encode(const request_record&, std::span<uint8_t, REQUEST_BUFFER_SIZE>);
    friend void request_decode(const message_in&, request_record&);

    msg_header head_;
    std::array<int32_t, 8> words_{};
    text path_, path2_, name_;
    // What a sender put past the record, echoed as it came.
    std::array<uint8_t, REQUEST_BUFFER_SIZE - REQUEST_SIZE> trailer_{};
};

// The request's wire bytes: its first length() bytes (the record, then the
// bytes past it), written into out, which holds the whole image.
std::span<const uint8_t> request_encode(const request_record& r, std::span<uint8_t, REQUEST_BUFFER_SIZE> out);
// A received request: what the message does not carry is zero, and every
// text ends at its last byte whatever the sender put there.
void request_decode(const message_in& m, request_record& out);

// The acknowledgement: the header alone, code 5.
std::array<uint8_t, MSG_HEADER_SIZE> reply_encode(int32_t ok, int32_t value, int32_t error);

// A data block: code 10 (more follow) or 11 (the last), the sequence number
// in value, and a payload that travels as it is.
struct data_block {
    int32_t code = MSG_DATA_MORE;
    int32_t ok = 1;
    int32_t value = 0;
    int32_t error = 0;
    std::span<const uint8_t> payload;
};
// The header and payload into out (at least 20 + payload bytes); a payload
// that already lies right after the header's place in out is not copied.
// The block's bytes, or an empty span when out is too small.
std::span<const uint8_t> data_block_encode(const data_block& b, std::span<uint8_t> out);
// The block a received data message carries (payload: its body).
data_block data_block_of(const message_in& m);
