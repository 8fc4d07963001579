// Wire layouts and the byte-order rule of the agent protocol, over a real
// socket pair where the framing itself is under test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "agent/agent_state.h"
#include "agent/config.h"
#include "agent/connection.h"
#include "agent/protocol.h"

namespace {

// Converts a host-order message to its wire bytes.
std::vector<uint8_t> to_wire(std::span<const uint8_t> msg) {
    std::vector<uint8_t> w(msg.begin(), msg.end());
    msg_convert(w, true);
    return w;
}

TEST(ProtocolCodec, RequestGoesOutBigEndianWithTextsUnchanged) {
    request_record r;
    r.clear(24);
    r.set_size(7);
    r.set_path("C:\\x");
    auto w = to_wire(r.message());
    ASSERT_EQ(w.size(), 820u);
    const uint8_t head[] = {0, 0, 3, 0x34, 0, 0, 0, 0x18};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), w.begin()));
    EXPECT_EQ(get_be32(w, OFF_SIZE), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w.data() + OFF_PATH), 4), "C:\\x");
    msg_convert(w, false);
    EXPECT_TRUE(std::equal(w.begin(), w.end(), r.message().begin()));
}

TEST(ProtocolCodec, ConversionRuleByLengthAndCode) {
    struct Case {
        int32_t length, code;
        bool words;
    } cases[] = {{20, 5, false}, {820, 8, true}, {820, 10, false}, {120, 11, false}, {160, 10, false}, {52, 21, true}};
    for (const Case& c : cases) {
        std::vector<uint8_t> m(std::max<int32_t>(c.length, 52), 0);
        msg_header_put(m, {c.length, c.code, 1, 2, 3});
        put_host32(m, OFF_FLAGS, 0x01020304);
        put_host32(m, OFF_MODE, 0x0A0B0C0D);
        if (m.size() > 52) m[52] = 0x77;
        auto w = m;
        msg_convert(w, true);
        EXPECT_EQ(get_be32(w, OFF_LENGTH), c.length);
        EXPECT_EQ(get_be32(w, OFF_ERROR), 3);
        if (c.words) {
            EXPECT_EQ(get_be32(w, OFF_FLAGS), 0x01020304) << c.code;
            EXPECT_EQ(get_be32(w, OFF_MODE), 0x0A0B0C0D) << c.code;
        } else {
            EXPECT_EQ(get_host32(w, OFF_FLAGS), 0x01020304) << c.code;
        }
        if (m.size() > 52) {
            EXPECT_EQ(w[52], m[52]);  // nothing past byte 51 moves
        }
    }
}

TEST(ProtocolCodec, TextsAreCutAndSettledAtTheirLastByte) {
    request_record r;
    r.set_name(std::string(400, 'n'));
    EXPECT_EQ(r.name().size(), 255u);
    // A hostile sender fills every byte of a text: settle ends it in place.
    std::fill(r.raw.begin() + OFF_PATH, r.raw.begin() + OFF_PATH + 256, 'p');
    r.settle(820);
    EXPECT_EQ(r.path().size(), 255u);
    // A short message leaves nothing of the previous request behind.
    r.settle(20);
    EXPECT_TRUE(r.name().empty());
    EXPECT_EQ(r.size(), 0);
}

TEST(ProtocolCodec, SysinfoOrderFollowsHostType) {
    struct Case {
        int32_t host_type;
        std::size_t last_converted;  // message offset of the last converted word
    } cases[] = {{4, 68}, {0x1000, 68}, {0x10, 68}, {1, 52}, {2, 52}, {8, 44}, {99, 28}};
    for (const Case& c : cases) {
        sysinfo_record s;
        s.host_type = c.host_type;
        s.total_physical = 0x11223344;
        s.os_minor = 0x55667788;
        s.host_name = std::string(60, 'h');
        auto m = sysinfo_encode(s);
        std::span<uint8_t, SYSINFO_PLATFORM_SIZE> part(m.data() + 20, SYSINFO_PLATFORM_SIZE);
        sock_sysinfo_order(part, 1);
        for (std::size_t off = 20; off <= 68; off += 4) {
            int32_t host = get_host32(sysinfo_encode(s), off);
            if (off <= c.last_converted) {
                EXPECT_EQ(get_be32(m, off), host) << c.host_type << " @" << off;
            } else {
                EXPECT_EQ(get_host32(m, off), host) << c.host_type << " @" << off;
            }
        }
        sock_sysinfo_order(part, 0);
        auto back = sysinfo_decode(m);
        EXPECT_EQ(back.host_type, c.host_type);
        EXPECT_EQ(back.total_physical, 0x11223344);
        EXPECT_EQ(back.host_name, std::string(47, 'h'));
    }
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
        ASSERT_EQ(::send(a->socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    agent_state* st = nullptr;
    connection_record* a = nullptr;
    connection_record* b = nullptr;
};

TEST_F(Framing, RequestDataBlockAndReplyRoundTrip) {
    request_record r;
    r.clear(24);
    r.set_size(7);
    ASSERT_GT(sock_send_msg(a, r.message()), 0);
    request_record got;
    EXPECT_EQ(sock_recv_request(b, got), 820);
    EXPECT_EQ(got.length(), 820);
    EXPECT_EQ(got.size(), 7);

    std::vector<uint8_t> payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    std::vector<uint8_t> blk(120);
    data_block_build(blk, payload, true, 3);
    ASSERT_GT(sock_send_msg(a, blk), 0);
    std::vector<uint8_t> in(2048);
    EXPECT_EQ(sock_recv_msg(b, in), 120);
    auto h = msg_header_get(in);
    EXPECT_EQ(h.length, 100);
    EXPECT_EQ(h.code, MSG_DATA_LAST);
    EXPECT_EQ(h.value, 3);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), in.begin() + 20));
    EXPECT_EQ(b->xfer.counters.data_bytes_received, 100);
    EXPECT_EQ(a->xfer.counters.data_bytes_sent, 100);

    // One reply per received message; the second is refused.
    b->xfer.replied = 0;
    EXPECT_GT(sock_reply(b, 1, 5), 0);
    EXPECT_EQ(sock_reply(b, 1, 5), 0);
    EXPECT_EQ(sock_recv_msg(a, in), 20);
    h = msg_header_get(in);
    EXPECT_EQ(h.code, MSG_REPLY);
    EXPECT_EQ(h.value, 5);
    pollfd p{a->socket, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // nothing more came
}

TEST_F(Framing, HostileLengthsAreRefusedBeforeTheBody) {
    for (int32_t len : {5, 100000, 30, 19}) {
        uint8_t hdr[20] = {};
        put_be32(hdr, OFF_LENGTH, len);
        put_be32(hdr, OFF_CODE, 24);
        raw_send(hdr);
        request_record r;
        std::fill(r.raw.begin(), r.raw.end(), 0xEE);
        EXPECT_EQ(sock_recv_request(b, r), -1) << len;
        // Nothing beyond the header was read from the stream.
        uint8_t probe[4] = {1, 2, 3, 4};
        raw_send(probe);
        uint8_t back[4] = {};
        ASSERT_EQ(::recv(b->socket, back, 4, 0), 4);
        EXPECT_EQ(back[3], 4);
    }
}

TEST_F(Framing, PeerClosingMidHeaderFails) {
    uint8_t part[10] = {};
    raw_send(part);
    ::shutdown(a->socket, SHUT_WR);
    std::vector<uint8_t> in(824);
    EXPECT_EQ(sock_recv_msg(b, in), -1);
}

TEST_F(Framing, TimedWaitGivesUpAtItsLimit) {
    config_get()->RPCCommPacketTimeout = 1;
    EXPECT_EQ(sock_wait_readable_timed(b, 1, 1), -1);
    EXPECT_EQ(sock_wait_readable(b, 1), -1);
}

}  // namespace
