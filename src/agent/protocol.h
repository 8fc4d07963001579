// The agent protocol's messages and framing: the 20-byte header that opens
// every message, the 820-byte request record, the reply, data blocks and the
// system-information answer, the byte-order rule, and the socket waits, sends
// and receives that every connection uses.
//
// In memory a message is a byte buffer laid out as on the wire, but with the
// converted words in host order; the conversion to and from network order
// happens only inside sock_send_msg / sock_recv_msg (and sock_sysinfo_order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

struct connection_record;

// Message codes that are not requests.
inline constexpr int32_t MSG_REPLY = 5;
inline constexpr int32_t MSG_HELLO = 8;
inline constexpr int32_t MSG_DATA_MORE = 10;
inline constexpr int32_t MSG_DATA_LAST = 11;
inline constexpr int32_t MSG_REDIRECT = 14;
inline constexpr int32_t MSG_RELAY_LOGIN = 37;

inline constexpr std::size_t MSG_HEADER_SIZE = 20;
inline constexpr std::size_t REQUEST_SIZE = 820;
inline constexpr std::size_t REQUEST_BUFFER_SIZE = 824;  // a request plus 4 spare bytes
inline constexpr std::size_t SYSINFO_SIZE = 160;
inline constexpr std::size_t SYSINFO_PLATFORM_SIZE = 140;
inline constexpr std::size_t REQUEST_TEXT_SIZE = 256;
inline constexpr std::size_t SYSINFO_HOST_NAME_SIZE = 48;

// Offsets of the header and the eight words that follow it.
inline constexpr std::size_t OFF_LENGTH = 0, OFF_CODE = 4, OFF_OK = 8, OFF_VALUE = 12, OFF_ERROR = 16;
inline constexpr std::size_t OFF_FLAGS = 20, OFF_SEND_BLOCK = 24, OFF_RECV_BLOCK = 28, OFF_SIZE = 32,
                             OFF_ATIME = 36, OFF_MTIME = 40, OFF_CTIME = 44, OFF_MODE = 48;
inline constexpr std::size_t OFF_PATH = 52, OFF_PATH2 = 308, OFF_NAME = 564;
inline constexpr std::size_t OFF_SYSINFO_HOST_NAME = 112;

// ---- word codecs -----------------------------------------------------------
inline int32_t get_host32(std::span<const uint8_t> b, std::size_t off) {
    int32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
inline void put_host32(std::span<uint8_t> b, std::size_t off, int32_t v) { std::memcpy(b.data() + off, &v, 4); }
inline int32_t get_be32(std::span<const uint8_t> b, std::size_t off) {
    const uint8_t* p = b.data() + off;
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}
inline void put_be32(std::span<uint8_t> b, std::size_t off, int32_t v) {
    uint8_t* p = b.data() + off;
    uint32_t u = uint32_t(v);
    p[0] = uint8_t(u >> 24), p[1] = uint8_t(u >> 16), p[2] = uint8_t(u >> 8), p[3] = uint8_t(u);
}
// Turns the host-order word at off into network order (to_network) or back.
void msg_swap_word(std::span<uint8_t> b, std::size_t off, bool to_network);

// The byte-order rule: the five header words always; the eight words at 20 to
// 48 only when length > 20 and the code is neither 10 nor 11; nothing beyond
// byte 51. When converting to the network, length and code are read before
// conversion; from the network, after the header is converted.
void msg_convert_header(std::span<uint8_t> msg, bool to_network);
bool msg_words_converted(int32_t length, int32_t code);
void msg_convert(std::span<uint8_t> msg, bool to_network);

// ---- records --------------------------------------------------------------
struct msg_header {
    int32_t length = 0;
    int32_t code = 0;
    int32_t ok = 0;
    int32_t value = 0;
    int32_t error = 0;
};
msg_header msg_header_get(std::span<const uint8_t> msg);  // host-order buffer
void msg_header_put(std::span<uint8_t> msg, const msg_header& h);

// A fixed text field: NUL-ended inside its size; set cuts to size-1 and zeroes
// the rest.
std::string_view msg_text_get(std::span<const uint8_t> msg, std::size_t off, std::size_t size);
void msg_text_set(std::span<uint8_t> msg, std::size_t off, std::size_t size, std::string_view text);

// One request (also the hello, its answer and echoed answers), held in the
// 824-byte buffer every holder of a request keeps. Words in host order.
class request_record {
public:
    request_record() { clear(); }
    // Zeroes the whole buffer and sets length 820 and the given code.
    void clear(int32_t code = 0) {
        raw.fill(0);
        set_length(int32_t(REQUEST_SIZE));
        set_code(code);
    }
    std::span<uint8_t> bytes() { return raw; }
    std::span<const uint8_t> bytes() const { return raw; }
    // The first `length` bytes (never more than the buffer).
    std::span<const uint8_t> message() const;

#define KVE_REQ_WORD(name, off)                                  \
    int32_t name() const { return get_host32(raw, off); }        \
    void set_##name(int32_t v) { put_host32(raw, off, v); }
    KVE_REQ_WORD(length, OFF_LENGTH)
    KVE_REQ_WORD(code, OFF_CODE)
    KVE_REQ_WORD(ok, OFF_OK)
    KVE_REQ_WORD(value, OFF_VALUE)
    KVE_REQ_WORD(error, OFF_ERROR)
    KVE_REQ_WORD(flags, OFF_FLAGS)
    KVE_REQ_WORD(send_block, OFF_SEND_BLOCK)
    KVE_REQ_WORD(recv_block, OFF_RECV_BLOCK)
    KVE_REQ_WORD(size, OFF_SIZE)
    KVE_REQ_WORD(atime, OFF_ATIME)
    KVE_REQ_WORD(mtime, OFF_MTIME)
    KVE_REQ_WORD(ctime, OFF_CTIME)
    KVE_REQ_WORD(mode, OFF_MODE)
#undef KVE_REQ_WORD

    std::string_view path() const { return msg_text_get(raw, OFF_PATH, REQUEST_TEXT_SIZE); }
    std::string_view path2() const { return msg_text_get(raw, OFF_PATH2, REQUEST_TEXT_SIZE); }
    std::string_view name() const { return msg_text_get(raw, OFF_NAME, REQUEST_TEXT_SIZE); }
    void set_path(std::string_view t) { msg_text_set(raw, OFF_PATH, REQUEST_TEXT_SIZE, t); }
    void set_path2(std::string_view t) { msg_text_set(raw, OFF_PATH2, REQUEST_TEXT_SIZE, t); }
    void set_name(std::string_view t) { msg_text_set(raw, OFF_NAME, REQUEST_TEXT_SIZE, t); }

    // After a receive of `got` bytes: zero everything past the message, so no
    // field of an earlier request survives, and end each text at its last byte.
    void settle(std::size_t got);

    std::array<uint8_t, REQUEST_BUFFER_SIZE> raw{};
};

// The acknowledgement: the header alone, code 5.
std::array<uint8_t, MSG_HEADER_SIZE> reply_record(int32_t ok, int32_t value, int32_t error);

// A data block: header (code 10 more, 11 last; value = sequence number; ok 1)
// followed by the payload, which is never converted.
std::size_t data_block_build(std::span<uint8_t> out, std::span<const uint8_t> payload, bool last, int32_t seq,
                             int32_t error = 0);

// The answer to request 32: header {160, 10, 1, 0, 0} and the platform part.
struct platform_info;  // the 140-byte platform part (program-run side)
struct sysinfo_record {
    int32_t host_type = 4;
    int32_t version_major = 4;
    int32_t version_minor = 9;
    int32_t fpu_present = 0;
    int32_t const_640 = 640;
    int32_t floppy_drives = 0;
    int32_t serial_ports = -1;
    int32_t os_major = 0;
    int32_t os_minor = 0;
    int32_t total_physical = 0;
    int32_t avail_physical = 0;
    int32_t total_virtual = 0;
    int32_t avail_virtual = 0;
    std::string host_name;  // at most 47 characters travel
};
// Host-order 160-byte message (as sock_send_msg takes it) and back; the
// decoder ends the host name at its last byte.
std::array<uint8_t, SYSINFO_SIZE> sysinfo_encode(const sysinfo_record& r);
sysinfo_record sysinfo_decode(std::span<const uint8_t, SYSINFO_SIZE> msg);

// Converts the 140-byte platform part (message offsets 20..159) by the host
// type it carries: direction 1 host to network, 0 network to host.
int sock_sysinfo_order(std::span<uint8_t, SYSINFO_PLATFORM_SIZE> part, int direction);

// ---- waits, sends and receives -------------------------------------------
int sock_wait_writable(connection_record* c, int loop);
int sock_wait_readable(connection_record* c, int loop);
int sock_wait_readable_timed(connection_record* c, int loop, int seconds);
int sock_wait_accept(connection_record* c, int loop);

// Sends the host-order message (its first `length` bytes) to every member of
// the send group. > 0 after a complete send; -1 on a bad message or a failed
// wait; a negative send result after a send error.
int sock_send_msg(connection_record* c, std::span<const uint8_t> msg);
// Receives one message per member into buf (host order). The header's length
// must lie in [20, buf.size()] or the receive fails before any body byte is
// read. Data blocks come back with length = payload length. Returns the bytes
// read for the last member, -1 on failure.
int sock_recv_msg(connection_record* c, std::span<uint8_t> buf);
int sock_recv_msg_timed(connection_record* c, std::span<uint8_t> buf, int seconds);
// Receives a request-sized message into r and settles it (zeroed tail, ended
// texts). Returns what sock_recv_msg returned.
int sock_recv_request(connection_record* c, request_record& r);
int sock_reply(connection_record* c, int ok, int value);
