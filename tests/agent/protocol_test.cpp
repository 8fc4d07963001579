// Wire layouts and the byte-order rule of the agent protocol, over a real
// socket pair where the framing itself is under test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/state.h"
#include "agent/conn/connection.h"
#include "agent/conn/messages.h"
#include "agent/conn/registry.h"
#include "agent/wire/framing.h"
#include "agent/wire/sysinfo.h"
#include "raw_wire.h"

namespace {

using Image = std::array<uint8_t, REQUEST_BUFFER_SIZE>;

// A received message as the framing hands it to the codec.
message_in arrived(std::span<const uint8_t> wire) {
    message_in m;
    msg_header_decode(wire, m.header);
    m.body = wire.subspan(MSG_HEADER_SIZE);
    m.wire_length = int32_t(wire.size());
    return m;
}

TEST(ProtocolCodec, RequestGoesOutBigEndianWithTextsUnchanged) {
    request_record r;
    r.clear(24);
    r.set_size(7);
    r.set_path("C:\\x");
    Image image{};
    auto w = request_encode(r, image);
    ASSERT_EQ(w.size(), 820u);
    const uint8_t head[] = {0, 0, 3, 0x34, 0, 0, 0, 0x18};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), w.begin()));
    EXPECT_EQ(get_be32(w, OFF_SIZE), 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.data() + OFF_PATH), 4), "C:\\x");
    request_record back;
    request_decode(arrived(w), back);
    EXPECT_EQ(back, r);
}

TEST(ProtocolCodec, ConversionRuleByLengthAndCode) {
    struct Case {
        int32_t length, code;
        bool words;
    } cases[] = {{20, 5, false}, {820, 8, true}, {820, 10, false}, {120, 11, false}, {160, 10, false}, {52, 21, true}};
    for (const Case& c : cases) {
        request_record r;
        r.clear(c.code);
        r.set_length(c.length);
        r.set_ok(1);
        r.set_value(2);
        r.set_error(3);
        r.set_flags(0x01020304);
        r.set_mode(0x0A0B0C0D);
        r.set_path("\x77");
        // The whole image is written; the message is its first length bytes.
        Image w{};
        EXPECT_EQ(request_encode(r, w).size(), std::size_t(c.length));
        EXPECT_EQ(get_be32(w, OFF_LENGTH), c.length);
        EXPECT_EQ(get_be32(w, OFF_ERROR), 3);
        if (c.words) {
            EXPECT_EQ(get_be32(w, OFF_FLAGS), 0x01020304) << c.code;
            EXPECT_EQ(get_be32(w, OFF_MODE), 0x0A0B0C0D) << c.code;
        } else {
            EXPECT_EQ(get_host32(w, OFF_FLAGS), 0x01020304) << c.code;
        }
        EXPECT_EQ(w[52], 0x77);  // nothing past byte 51 moves
    }
}

TEST(ProtocolCodec, TextsAreCutAndSettledAtTheirLastByte) {
    request_record r;
    r.set_name(std::string(400, 'n'));
    EXPECT_EQ(r.name().size(), 255u);
    // A hostile sender fills every byte of a text: decoding ends it in place.
    Image w{};
    put_be32(w, OFF_LENGTH, 820);
    put_be32(w, OFF_CODE, 24);
    std::fill(w.begin() + OFF_PATH, w.begin() + OFF_PATH + 256, 'p');
    request_decode(arrived(std::span(w).first(820)), r);
    EXPECT_EQ(r.path().size(), 255u);
    // A short message leaves nothing of the previous request behind.
    r.set_name("old");
    r.set_size(9);
    request_decode(arrived(std::span(w).first(20)), r);
    EXPECT_TRUE(r.name().empty());
    EXPECT_EQ(r.size(), 0);
}

TEST(ProtocolCodec, SysinfoOrderFollowsHostType) {
    struct Case {
        int32_t host_type;
        std::size_t last_converted;  // message offset of the last converted word
    } cases[] = {{4, 68}, {0x1000, 68}, {0x10, 68}, {1, 52}, {2, 52}, {8, 44}, {99, 28}};
    for (const Case& c : cases) {
        platform_info s;
        s.host_type = c.host_type;
        s.total_physical = 0x11223344;
        s.os_minor = 0x55667788;
        s.set_host_name(std::string(60, 'h'));
        auto m = sysinfo_encode(s);
        std::array<uint8_t, PLATFORM_INFO_SIZE> stored{};
        platform_info_encode(s, stored);
        for (std::size_t off = 20; off <= 68; off += 4) {
            int32_t value = get_be32(stored, off - 20);
            if (off <= c.last_converted) {
                EXPECT_EQ(get_be32(m, off), value) << c.host_type << " @" << off;
            } else {
                EXPECT_EQ(get_host32(m, off), value) << c.host_type << " @" << off;
            }
        }
        auto back = sysinfo_decode(arrived(m));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->host_type, c.host_type);
        EXPECT_EQ(back->total_physical, 0x11223344u);
        EXPECT_EQ(back->host_name_text(), std::string(47, 'h'));
    }
}

// Every record through its encoder and back.
TEST(ProtocolCodec, EveryRecordRoundTrips) {
    const msg_header h{160, 10, 1, -7, 32};
    msg_header back_h;
    ASSERT_TRUE(msg_header_decode(msg_header_bytes(h), back_h));
    EXPECT_EQ(back_h, h);

    const auto reply = reply_encode(0, 12, 5);
    ASSERT_TRUE(msg_header_decode(reply, back_h));
    EXPECT_EQ(back_h, (msg_header{20, MSG_REPLY, 0, 12, 5}));

    request_record r;
    r.clear(MSG_HELLO);
    r.set_ok(1);
    r.set_value(-3);
    r.set_error(4);
    const int32_t words[] = {0x10, 2048, 1948, -1, 1, 2, 3, 0100644};
    r.set_flags(words[0]), r.set_send_block(words[1]), r.set_recv_block(words[2]), r.set_size(words[3]);
    r.set_atime(words[4]), r.set_mtime(words[5]), r.set_ctime(words[6]), r.set_mode(words[7]);
    r.set_path("p"), r.set_path2(std::string(255, 'q')), r.set_name("n");
    Image image{};
    request_record back_r;
    request_decode(arrived(request_encode(r, image)), back_r);
    EXPECT_EQ(back_r, r);

    const std::array<uint8_t, 5> payload = {9, 8, 7, 6, 5};
    std::vector<uint8_t> out(40);
    auto block = data_block_encode({MSG_DATA_LAST, 0, 6, 112, payload}, out);
    ASSERT_EQ(block.size(), 25u);
    const data_block back_b = data_block_of(arrived(block));
    EXPECT_EQ(back_b.code, MSG_DATA_LAST);
    EXPECT_EQ(back_b.ok, 0);
    EXPECT_EQ(back_b.value, 6);
    EXPECT_EQ(back_b.error, 112);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back_b.payload.begin(), back_b.payload.end()));

    platform_info p;
    p.host_type = 8;  // a form with words left in the sender's order
    p.version_major = 4, p.version_minor = 9, p.coprocessor = 1, p.base_memory = 640, p.floppy_drives = 2;
    p.serial_ports = -1, p.os_major = 5, p.os_minor = 1, p.total_physical = 0xFFFFFFFF;
    p.available_physical = 3, p.total_virtual = 4, p.available_virtual = 5;
    p.reserved[0] = 0xAB;
    p.set_host_name("host");
    auto same = [](const platform_info& a, const platform_info& b) {
        std::array<uint8_t, PLATFORM_INFO_SIZE> x{}, y{};
        platform_info_encode(a, x);
        platform_info_encode(b, y);
        return x == y;
    };
    for (auto words : {platform_words::big_endian, platform_words::by_host_type}) {
        std::array<uint8_t, PLATFORM_INFO_SIZE> stored{};
        platform_info_encode(p, stored, words);
        EXPECT_TRUE(same(platform_info_decode(stored, words), p));
    }
    auto back_p = sysinfo_decode(arrived(sysinfo_encode(p)));
    ASSERT_TRUE(back_p);
    EXPECT_TRUE(same(*back_p, p));
}

// What does not hold a whole record is refused, never read past.
TEST(ProtocolCodec, DecodersRefuseShortBuffers) {
    const auto header = msg_header_bytes({20, 5, 1, 0, 0});
    msg_header h;
    EXPECT_FALSE(msg_header_decode(std::span(header).first(19), h));

    // Lengths the framing refuses: shorter than a header, or shorter than the
    // converted words.
    EXPECT_FALSE(msg_length_sound(19, MSG_REPLY));
    EXPECT_FALSE(msg_length_sound(51, 24));
    EXPECT_TRUE(msg_length_sound(21, MSG_DATA_MORE));
    EXPECT_TRUE(msg_length_sound(20, 24));

    platform_info p;
    p.host_type = 4;
    auto m = sysinfo_encode(p);
    EXPECT_FALSE(sysinfo_decode(arrived(std::span(m).first(159))));
    message_in refused = arrived(m);
    refused.header.ok = 0;
    EXPECT_FALSE(sysinfo_decode(refused));

    std::vector<uint8_t> small(24);
    const std::array<uint8_t, 5> payload{};
    EXPECT_TRUE(data_block_encode({MSG_DATA_MORE, 1, 0, 0, payload}, small).empty());

    // A request shorter than its record is whole as far as it goes: the rest
    // reads as zero, never as what the buffer held before.
    request_record r;
    r.set_name("stale");
    Image w{};
    put_be32(w, OFF_LENGTH, 60);
    put_be32(w, OFF_CODE, 24);
    put_be32(w, OFF_SIZE, 7);
    std::fill(w.begin() + 52, w.end(), 'x');
    request_decode(arrived(std::span(w).first(60)), r);
    EXPECT_EQ(r.size(), 7);
    EXPECT_EQ(r.path(), "xxxxxxxx");
    EXPECT_TRUE(r.path2().empty());
    EXPECT_TRUE(r.name().empty());
}

// A connection over a socket pair, with the agent state the framing reads.
class Framing : public ::testing::Test {
protected:
    void SetUp() override {
        st = agent_state_create();
        ASSERT_NE(st, nullptr);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a = sock_new_conn(sv[0]);
        b = sock_new_conn(sv[1]);
        ASSERT_TRUE(a && b);
    }
    void TearDown() override {
        sock_release(a);
        sock_release(b);
        agent_state_destroy();
    }
    void raw_send(std::span<const uint8_t> bytes) {
        ASSERT_EQ(::send(a->wire.socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    agent_state* st = nullptr;
    connection_record* a = nullptr;
    connection_record* b = nullptr;
};

TEST_F(Framing, RequestDataBlockAndReplyRoundTrip) {
    request_record r;
    r.clear(24);
    r.set_size(7);
    ASSERT_GT(sock_send_request(a, r), 0);
    request_record got;
    EXPECT_EQ(sock_recv_request(b, got), 820);
    EXPECT_EQ(got.length(), 820);
    EXPECT_EQ(got.size(), 7);

    std::vector<uint8_t> payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    std::vector<uint8_t> blk(120);
    ASSERT_GT(sock_send_msg(a, data_block_encode({MSG_DATA_LAST, 1, 3, 0, payload}, blk)), 0);
    std::vector<uint8_t> in(2048);
    message_in m;
    EXPECT_EQ(sock_recv_msg(b, in, m), 120);
    auto h = m.header;
    EXPECT_EQ(h.length, 100);
    EXPECT_EQ(h.code, MSG_DATA_LAST);
    EXPECT_EQ(h.value, 3);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), in.begin() + 20));
    EXPECT_EQ(b->wire.counters.data_bytes_received, 100);
    EXPECT_EQ(a->wire.counters.data_bytes_sent, 100);

    // One reply per received message; the second is refused.
    b->wire.replied = 0;
    EXPECT_GT(sock_reply(b, 1, 5), 0);
    EXPECT_EQ(sock_reply(b, 1, 5), 0);
    EXPECT_EQ(sock_recv_msg(a, in, m), 20);
    h = m.header;
    EXPECT_EQ(h.code, MSG_REPLY);
    EXPECT_EQ(h.value, 5);
    pollfd p{a->wire.socket, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // nothing more came
}

TEST_F(Framing, HostileLengthsAreRefusedBeforeTheBody) {
    for (int32_t len : {5, 100000, 30, 19}) {
        uint8_t hdr[20] = {};
        put_be32(hdr, OFF_LENGTH, len);
        put_be32(hdr, OFF_CODE, 24);
        raw_send(hdr);
        request_record r;
        r.set_name("earlier");
        EXPECT_EQ(sock_recv_request(b, r), -1) << len;
        // Nothing beyond the header was read from the stream.
        uint8_t probe[4] = {1, 2, 3, 4};
        raw_send(probe);
        uint8_t back[4] = {};
        ASSERT_EQ(::recv(b->wire.socket, back, 4, 0), 4);
        EXPECT_EQ(back[3], 4);
    }
}

TEST_F(Framing, PeerClosingMidHeaderFails) {
    uint8_t part[10] = {};
    raw_send(part);
    ::shutdown(a->wire.socket, SHUT_WR);
    std::vector<uint8_t> in(824);
    message_in m;
    EXPECT_EQ(sock_recv_msg(b, in, m), -1);
}

TEST_F(Framing, TimedWaitGivesUpAtItsLimit) {
    config_get()->RPCCommPacketTimeout = 1;
    EXPECT_EQ(sock_wait_readable_timed(b, 1, 1), -1);
    EXPECT_EQ(sock_wait_readable(b, 1), -1);
}

// A receive waits in the kernel for the whole limit: it still ends there,
// before a message and in the middle of one, and a changed limit holds at
// the next receive. A limit of 0 or less waits its least, a second.
TEST_F(Framing, ReceiveGivesUpAtTheLimit) {
    std::vector<uint8_t> in(2048);
    message_in m;
    const struct {
        int limit;
        bool partial;
        double seconds;
    } cases[] = {{1, false, 1}, {2, false, 2}, {0, false, 1}, {1, true, 1}};  // the last leaves the stream out of step
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + (c.partial ? " partial" : " silent"));
        config_get()->RPCCommPacketTimeout = c.limit;
        if (c.partial) {
            uint8_t hdr[20] = {};
            put_be32(hdr, OFF_LENGTH, 820);
            put_be32(hdr, OFF_CODE, 24);
            raw_send(hdr);
        }
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(sock_recv_msg(b, in, m), -1);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(secs, c.seconds - 0.1);
        EXPECT_LT(secs, c.seconds + 3);
    }
}

// A message must come whole within the packet time-out of its first byte,
// however its bytes are paced: one trickled a byte every 200 ms (each byte
// well within the limit) is given up at that time, in its header or in its
// body; one whose two parts come within the limit arrives whole.
TEST_F(Framing, AMessageMustArriveWholeWithinTheLimit) {
    config_get()->RPCCommPacketTimeout = 1;
    request_record r;
    r.clear(24);
    r.set_size(5);
    Image image{};
    const auto bytes = request_encode(r, image);
    const struct {
        const char* name;
        std::size_t first;  // sent at once; the rest trickles, or (whole) follows in one piece
        bool whole;
    } cases[] = {{"header trickled", 1, false}, {"body trickled", 300, false}, {"two parts", 10, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        connection_record* in = sock_new_conn(sv[1]);
        ASSERT_TRUE(in);
        std::atomic<bool> received{false};
        std::thread peer([&] {
            ::send(sv[0], bytes.data(), c.first, MSG_NOSIGNAL);
            for (std::size_t at = c.first; at < bytes.size() && !received;) {
                pollfd p{sv[0], 0, 0};
                ::poll(&p, 1, 200);  // the peer's pace
                const std::size_t n = c.whole ? bytes.size() - at : 1;
                if (::send(sv[0], bytes.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) break;
                at += n;
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        request_record got;
        const int n = sock_recv_request(in, got);
        received = true;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        peer.join();
        if (c.whole) {
            EXPECT_EQ(n, 820);
            EXPECT_EQ(got.size(), 5);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(in->wire.last_error, 10060);
            EXPECT_GE(secs, 0.9);
            EXPECT_LT(secs, 3);
        }
        sock_release(in);
        ::close(sv[0]);
    }
    config_get()->RPCCommPacketTimeout = 600;
}

// What must end a wait early (the exit path) shuts the socket down: an idle
// connection waiting with a long limit wakes at once.
TEST_F(Framing, ShutDownEndsAnIdleWaitAtOnce) {
    config_get()->RPCCommPacketTimeout = 600;
    std::atomic<int> result{0};
    std::thread idle([&] {
        request_record r;
        result = sock_recv_request(b, r);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block (not needed for the outcome)
    const auto t0 = std::chrono::steady_clock::now();
    registry_shut_down([this](const connection_record& c) { return &c == b; });
    idle.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
}

// A peer that sends its next message before the answer to the last one: a
// receive may take bytes past its message, and the next receive starts with
// them. Messages split anywhere arrive whole and in order.
TEST_F(Framing, MessagesSentTogetherArriveInTurn) {
    std::vector<uint8_t> stream;
    for (int32_t code : {24, 21, 25}) {
        request_record r;
        r.clear(code);
        r.set_size(code * 3);
        std::array<uint8_t, REQUEST_BUFFER_SIZE> image{};
        const auto bytes = request_encode(r, image);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> payload(300, 0x5a);
    std::vector<uint8_t> blk(320);
    const auto block = data_block_encode({MSG_DATA_MORE, 1, 7, 0, payload}, blk);
    stream.insert(stream.end(), block.begin(), block.end());
    for (std::size_t cut : {stream.size(), std::size_t(10), std::size_t(830), std::size_t(2000)}) {
        SCOPED_TRACE(cut);
        raw_send(std::span(stream).first(cut));
        std::thread rest([&] {
            if (cut < stream.size()) raw_send(std::span(stream).subspan(cut));
        });
        for (int32_t code : {24, 21, 25}) {
            request_record got;
            EXPECT_EQ(sock_recv_request(b, got), 820);
            EXPECT_EQ(got.code(), code);
            EXPECT_EQ(got.size(), code * 3);
        }
        std::vector<uint8_t> in(2048);
        message_in m;
        EXPECT_EQ(sock_recv_msg(b, in, m), 320);
        EXPECT_EQ(m.header.value, 7);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), in.begin() + 20));
        rest.join();
        EXPECT_TRUE(b->wire.ahead.empty());
    }
}

}  // namespace
