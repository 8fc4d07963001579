// Name lists over a socket pair: splitting over blocks, a name too long for
// any block, a payload without its NUL, a refusal, and a hostile flood.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "agent/base/state.h"
#include "agent/conn/messages.h"
#include "agent/conn/registry.h"
#include "agent/transfer/name_list.h"
#include "agent_support.h"
#include "platform/error.h"

namespace {

class NameList : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(agent_state_create(), nullptr);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a_ = sock_new_conn(sv[0]);
        b_ = sock_new_conn(sv[1]);
        ASSERT_TRUE(a_ && b_);
        for (connection_record* c : {a_, b_}) c->send_block = c->recv_block = 64;  // 44-byte payloads
    }
    void TearDown() override {
        sock_release(a_);
        sock_release(b_);
        agent_state_destroy();
    }
    // Sends a raw data block from b_ to a_.
    void send_block(std::string_view payload, bool last, int32_t ok = 1, int32_t error = 0) {
        std::vector<uint8_t> buf(20 + payload.size());
        const std::span bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
        ASSERT_GT(sock_send_msg(b_, data_block_encode({last ? MSG_DATA_LAST : MSG_DATA_MORE, ok, 0, error, bytes}, buf)), 0);
    }
    connection_record* a_ = nullptr;
    connection_record* b_ = nullptr;
};

TEST_F(NameList, SplitOverBlocksInOrderAndTooLongNamesLeftOut) {
    strvec names;
    for (int i = 0; i < 40; ++i) names.push_back("name" + std::to_string(i) + "=" + std::to_string(i * 7));
    names.insert(names.begin() + 5, std::string(43, 'L'));  // with blank and NUL: 45 > 44
    names.push_back(std::string(42, 'k'));                  // fits exactly: 42 + 2
    int sent = -2;
    std::thread sender([&] { sent = cmd_send_name_list(b_, &names); });
    strvec got{"kept"};
    int r = cmd_recv_name_list(a_, got);
    sender.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sent, 0);
    strvec want{"kept"};
    for (const std::string& n : names)
        if (n.size() != 43) want.push_back(n);
    EXPECT_EQ(got, want);
    EXPECT_GT(b_->wire.counters.messages_sent, 10);  // many blocks, each acknowledged
}

TEST_F(NameList, EmptyAndNullListsSendOneNul) {
    const strvec empty;
    for (const strvec* v : {static_cast<const strvec*>(nullptr), &empty}) {
        ASSERT_EQ(cmd_send_name_list(b_, v), 0);
        std::vector<uint8_t> buf(100);
        message_in m;
        ASSERT_EQ(sock_recv_msg(a_, buf, m), 21);
        EXPECT_EQ(m.header.code, MSG_DATA_LAST);
        EXPECT_EQ(buf[20], 0);
    }
}

// Without an acknowledgement the stream is out of step: the sender stops
// there and sends nothing more.
TEST_F(NameList, SenderStopsAtAMissingAcknowledgement) {
    strvec names;
    for (int i = 0; i < 20; ++i) names.push_back("name" + std::to_string(i));
    std::vector<uint8_t> first(100);
    message_in m;
    std::thread peer([&] {
        ASSERT_GT(sock_recv_msg(a_, first, m), 0);
        ::shutdown(a_->wire.socket, SHUT_WR);  // no acknowledgement will ever come
    });
    EXPECT_EQ(cmd_send_name_list(b_, &names), -1);
    peer.join();
    EXPECT_EQ(m.header.code, MSG_DATA_MORE);
    ::shutdown(b_->wire.socket, SHUT_WR);
    char more;
    EXPECT_EQ(::recv(a_->wire.socket, &more, 1, 0), 0);  // nothing after the first block
}

TEST_F(NameList, HostileBlocks) {
    // A text without its NUL ends at the payload's end; nothing past it is read.
    send_block("abc  def", true);
    strvec got;
    EXPECT_EQ(cmd_recv_name_list(a_, got), 0);
    EXPECT_EQ(got, (strvec{"abc", "def"}));

    // A refusal hands on the sender's error; the vector stays as it was.
    send_block("x y", false);
    send_block("", true, 0, 32);
    strvec refused{"old"};
    EXPECT_EQ(cmd_recv_name_list(a_, refused), -1);
    EXPECT_EQ(plat::last_error(), 32u);
    EXPECT_EQ(refused, strvec{"old"});
    std::vector<uint8_t> ack(100);
    message_in answer;
    ASSERT_GT(sock_recv_msg(b_, ack, answer), 0);  // the first block's acknowledgement
    EXPECT_EQ(answer.header.ok, 1);

    // Something that is no data block ends the list as a failure.
    auto reply = reply_encode(1, 0, 0);
    ASSERT_GT(sock_send_msg(b_, reply), 0);
    EXPECT_EQ(cmd_recv_name_list(a_, got), -1);
}

}  // namespace
