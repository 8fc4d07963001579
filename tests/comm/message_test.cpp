// IPC header codec, resumable receive over the descriptor transports, bounded
// waits, broken-stream handling and channels.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "comm_fixture.h"

using commtest::CommTest;

namespace {

// Builds the expected bytes of one message: the encoded header, then the data unchanged. The
// seventh header argument is 0 because the encoder derives the packet word from the length.
std::string wire(int32_t xid, int32_t sender, int32_t target, int32_t kind, int32_t status, std::string_view data) {
    unsigned char h[IPC_HEADER_SIZE];
    ipc_header_encode(ipc_header{xid, sender, target, kind, status, int32_t(data.size()), 0}, h);
    return std::string(reinterpret_cast<char*>(h), sizeof h) + std::string(data);
}

// Drains only what can be read right now. The zero-timeout poll means it never blocks, so it
// assumes the writer has already finished.
std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        long n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

// Asserts that the whole string went out in a single write call.
void write_str(int fd, std::string_view s) { ASSERT_EQ(write(fd, s.data(), s.size()), long(s.size())); }

uint32_t be32_at(const std::string& s, std::size_t off) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data() + off);
    // Reads a big-endian 32-bit word at off, which matches the header's byte order.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A kind-2 context reading from one pipe and writing to another; the test
// holds the other ends.
struct PipeCtx {
    // The test writes to to_ctx[1], and the context reads to_ctx[0].
    int to_ctx[2];
    // The context writes to from_ctx[1], and the test reads from_ctx[0].
    int from_ctx[2];
    comm_context* ctx = nullptr;
    PipeCtx() {
        EXPECT_EQ(pipe2(to_ctx, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(from_ctx, O_CLOEXEC), 0);
        int err = 0;
        ctx = comm_descriptor_context(to_ctx[0], from_ctx[1], &err);
    }
    ~PipeCtx() {
        // comm_close_context is left the context's two ends, and the test closes its own two.
        comm_close_context(ctx);
        close(to_ctx[1]);
        close(from_ctx[0]);
    }
};

}  // namespace

TEST(IpcHeader, EncodesSevenBigEndianWordsAndCapsThePacketWord) {
    struct Case {
        int32_t length;
        uint32_t packet;
    } cases[] = {{0, 0}, {1, 1}, {2000, 2000}, {5000, 2000}};
    for (auto c : cases) {
        unsigned char h[IPC_HEADER_SIZE];
        // The packet field passed in (12345) is ignored. The encoded packet word is the length
        // capped at 2000, so 5000 gives 2000.
        ipc_header_encode(ipc_header{7, -1, 3, 9, 5, c.length, 12345}, h);
        std::string s(reinterpret_cast<char*>(h), sizeof h);
        EXPECT_EQ(s.substr(0, 8), "<START>>");
        EXPECT_EQ(be32_at(s, 8), 7u);
        // A sender of -1 is encoded as the all-ones word.
        EXPECT_EQ(be32_at(s, 12), 0xFFFFFFFFu);
        EXPECT_EQ(be32_at(s, 16), 3u);
        EXPECT_EQ(be32_at(s, 20), 9u);
        EXPECT_EQ(be32_at(s, 24), 5u);
        EXPECT_EQ(be32_at(s, 28), uint32_t(c.length));
        EXPECT_EQ(be32_at(s, 32), c.packet) << c.length;
        ipc_header back;
        int err = 0;
        ASSERT_EQ(ipc_header_decode(h, &back, &err), 0);
        EXPECT_EQ(back.xid, 7);
        EXPECT_EQ(back.sender, -1);
        EXPECT_EQ(back.length, c.length);
    }
}

TEST(IpcHeader, RejectsBadMagicAndBadLengths) {
    struct Case {
        const char* what;
        int byte;
        unsigned char value;
        int32_t length;
    } cases[] = {
        {"eighth magic character", 7, 'X', 10},
        {"negative length", -1, 0, -1},
        {"length above 16 MiB", -1, 0, COMM_MAX_MESSAGE + 1},
        {"most negative length", -1, 0, INT32_MIN},
    };
    for (auto c : cases) {
        unsigned char h[IPC_HEADER_SIZE];
        ipc_header_encode(ipc_header{0, 0, 0, 0, 0, c.length, 0}, h);
        // A byte of -1 means only the length is bad and the magic stays intact.
        if (c.byte >= 0) h[c.byte] = c.value;
        int err = 0;
        testing::internal::CaptureStderr();
        // Every refusal prints the same line to stderr and sets COMM_ERR_CORRUPT.
        EXPECT_EQ(ipc_header_decode(h, nullptr, &err), -1) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Corrupted IPC message received\n") << c.what;
        EXPECT_EQ(err, COMM_ERR_CORRUPT) << c.what;
    }
    unsigned char h[IPC_HEADER_SIZE];
    ipc_header_encode(ipc_header{0, 0, 0, 0, 0, COMM_MAX_MESSAGE, 0}, h);
    // A length of exactly COMM_MAX_MESSAGE is accepted, and null output and error pointers are
    // allowed for a good header.
    EXPECT_EQ(ipc_header_decode(h, nullptr, nullptr), 0);
}

TEST_F(CommTest, MessagesOnTheWireAreHeaderThenExactlyTheData) {
    PipeCtx p;
    int err = 0;
    // An empty send writes the 36-byte header alone.
    ASSERT_EQ(comm_send(p.ctx, nullptr, 0, 2, 0, &err), 0);
    EXPECT_EQ(read_all(p.from_ctx[0]), wire(0, 0, 0, 2, 0, ""));

    std::string big(5000, 'x');
    // The i*7 pattern makes any shifted or lost byte show up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    ASSERT_EQ(comm_send(p.ctx, big.data(), int(big.size()), 0, 4, &err), 0);
    std::string got = read_all(p.from_ctx[0]);
    ASSERT_EQ(got.size(), 36u + 5000u);
    EXPECT_EQ(be32_at(got, 32), 2000u);
    EXPECT_EQ(got, wire(4, 0, 0, 0, 0, big));
}

TEST_F(CommTest, ReceivesAHeaderFedInPiecesAndDataAfterIt) {
    PipeCtx p;
    std::string data(3000, 'd');
    std::string w = wire(5, 0, 0, 0, 0, data);
    // The cuts add up to 3036, the 36-byte header plus 3000 bytes of data. After 20 and 28 bytes
    // the header is incomplete, after 36 no data is held yet, after 1036 there are 1000 bytes, and
    // the last piece completes the message.
    std::vector<std::size_t> cuts = {20, 8, 8, 1000, 2000};
    comm_message* partial = nullptr;
    std::size_t at = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        write_str(p.to_ctx[1], w.substr(at, cuts[i]));
        at += cuts[i];
        int err = 0;
        // The same partial message is passed back each time, so the receive resumes where the
        // previous call stopped.
        int r = comm_recv_part(p.ctx, &partial, &err);
        if (i + 1 < cuts.size()) {
            ASSERT_EQ(r, -1) << i;
            ASSERT_EQ(err, COMM_ERR_WOULD_BLOCK) << i;
            ASSERT_NE(partial, nullptr);
            // The header is decoded only once all 36 bytes are held.
            EXPECT_EQ(partial->data_offset, i < 2 ? -1 : i == 2 ? 0 : 1000) << i;
        } else {
            ASSERT_EQ(r, 0);
        }
    }
    EXPECT_EQ(partial->xid, 5);
    EXPECT_EQ(std::string(partial->data, std::size_t(partial->length)), data);
    comm_free_message(partial);
}

TEST_F(CommTest, ReceiveOverASingleDescriptorHandsOutNullForAnEmptyMessage) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int err = 0;
    comm_context* ctx = comm_descriptor_context(sv[0], sv[0], &err);
    ASSERT_NE(ctx, nullptr);
    // Passing one descriptor for both reading and writing selects the single-descriptor transport.
    EXPECT_EQ(ctx->transport_kind, COMM_TRANSPORT_SINGLE);
    // Both messages arrive in one write, and each comm_recv must return exactly one of them.
    write_str(sv[1], wire(1, 0, 0, 0, 0, "") + wire(2, 0, 0, 0, 0, "abc"));
    // These placeholder values prove that comm_recv stores null and 0 for the empty message
    // instead of leaving the outputs alone.
    char* data = reinterpret_cast<char*>(1);
    int len = -1, kind = -1, xid = -1;
    ASSERT_EQ(comm_recv(ctx, &data, &len, &kind, &xid, &err), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(xid, 1);
    ASSERT_EQ(comm_recv(ctx, &data, &len, &kind, &xid, &err), 0);
    EXPECT_EQ(std::string(data, 3), "abc");
    comm_free(data);
    comm_close_context(ctx);
    close(sv[1]);
}

TEST_F(CommTest, SilentPeerTimesOutWithoutSpinning) {
    // Nothing is ever written, so comm_recv has to give up after about the one-second limit.
    commtest::g_timeout = 1;
    PipeCtx p;
    int err = 0;
    char* data = nullptr;
    int len = 0, kind = 0, xid = 0;
    double cpu0 = commtest::cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(comm_recv(p.ctx, &data, &len, &kind, &xid, &err), -1);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(err, COMM_ERR_TIMED_OUT);
    EXPECT_GE(wall, 0.9);
    EXPECT_LT(wall, 5.0);
    // CPU time far below the wall time shows that the wait sleeps rather than spins.
    EXPECT_LT(commtest::cpu_seconds() - cpu0, 0.3) << "the wait burnt CPU";
}

TEST_F(CommTest, ATimeOutSettingOfZeroIsOneSecond) {
    commtest::g_timeout = 0;
    // comm_packet_timeout raises a zero or negative hook value to one second.
    EXPECT_EQ(comm_packet_timeout(), 1);
    commtest::g_timeout = -5;
    EXPECT_EQ(comm_packet_timeout(), 1);
}

TEST_F(CommTest, AMessageCutOffByTheTimeLimitLeavesTheContextBroken) {
    commtest::g_timeout = 1;
    PipeCtx p;
    std::string w = wire(1, 0, 0, 0, 0, std::string(100, 'z'));
    // 50 of the 136 bytes are the full header plus 14 bytes of data, so the limit hits in the
    // middle of the data.
    write_str(p.to_ctx[1], w.substr(0, 50));
    int err = 0;
    char* data = nullptr;
    int len = 0, kind = 0, xid = 0;
    EXPECT_EQ(comm_recv(p.ctx, &data, &len, &kind, &xid, &err), -1);
    EXPECT_EQ(err, COMM_ERR_TIMED_OUT);
    // The rest arrives, followed by a good message: the payload must never be
    // taken for a header, so the context stays failed.
    write_str(p.to_ctx[1], w.substr(50) + wire(2, 0, 0, 0, 0, "ok"));
    EXPECT_EQ(comm_recv(p.ctx, &data, &len, &kind, &xid, &err), -1);
    EXPECT_EQ(err, COMM_ERR_CORRUPT);
}

TEST_F(CommTest, HugeLengthIsCorruptAndItsDataIsNotRead) {
    PipeCtx p;
    unsigned char h[IPC_HEADER_SIZE];
    ipc_header_encode(ipc_header{0, 0, 0, 0, 0, COMM_MAX_MESSAGE + 1, 0}, h);
    write_str(p.to_ctx[1], std::string_view(reinterpret_cast<char*>(h), sizeof h));
    // These 7 bytes follow the oversized header in the pipe.
    write_str(p.to_ctx[1], "payload");
    int err = 0;
    char* data = nullptr;
    int len = 0, kind = 0, xid = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(comm_recv(p.ctx, &data, &len, &kind, &xid, &err), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, COMM_ERR_CORRUPT);
    char rest[16];
    // The 7 bytes are still in the context's read end, which proves that receiving stopped right
    // after the bad header.
    EXPECT_EQ(read(p.to_ctx[0], rest, sizeof rest), 7);
}

TEST_F(CommTest, SendToAPeerThatNeverReadsTimesOutWithoutSpinning) {
    commtest::g_timeout = 1;
    int sv[2];
    // Non-blocking sockets and a peer that never reads make an 8 MiB send fill the buffers and
    // stall partway.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    int err = 0;
    comm_context* ctx = comm_descriptor_context(sv[0], sv[0], &err);
    ASSERT_NE(ctx, nullptr);
    std::string big(8 << 20, 'b');
    double cpu0 = commtest::cpu_seconds();
    EXPECT_EQ(comm_send(ctx, big.data(), int(big.size()), 0, 0, &err), -1);
    EXPECT_EQ(err, COMM_ERR_TIMED_OUT);
    EXPECT_LT(commtest::cpu_seconds() - cpu0, 0.3);
    // Half a message went out: nothing more may follow it.
    EXPECT_EQ(comm_send(ctx, "x", 1, 0, 0, &err), -1);
    EXPECT_EQ(err, COMM_ERR_CORRUPT);
    comm_close_context(ctx);
    close(sv[1]);
}

TEST_F(CommTest, WriteToAPipeWithoutReaderFailsWithClosed) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    int err = 0;
    comm_context* ctx = comm_descriptor_context(fds[1], fds[1], &err);
    EXPECT_EQ(comm_send(ctx, "abc", 3, 0, 0, &err), -1);
    // A pipe with no reader is reported as COMM_ERR_CLOSED.
    EXPECT_EQ(err, COMM_ERR_CLOSED);
    comm_close_context(ctx);
}

TEST_F(CommTest, ChannelsQueueSiblingMessagesAndDropUnknownOnes) {
    PipeCtx p;
    int err = 0;
    comm_channel* a = comm_channel_open(p.ctx, 1, &err);
    comm_channel* b = comm_channel_open(p.ctx, 2, &err);
    ASSERT_TRUE(a && b);
    // A channel number can be open only once per context.
    EXPECT_EQ(comm_channel_open(p.ctx, 2, &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_CHANNEL_IN_USE);

    // Sender 9 sends to channels 2, 77, 2 and 1. Reading a1 on channel a has to pass b1 and b2,
    // which are queued for b, while the message for the unopened channel 77 is dropped.
    write_str(p.to_ctx[1], wire(1, 9, 2, 0, 0, "b1") + wire(2, 9, 77, 0, 0, "lost") + wire(3, 9, 2, 0, 0, "b2") +
                               wire(4, 9, 1, 0, 0, "a1"));
    auto recv = [&](comm_channel* ch) {
        char* data = nullptr;
        int sender = 0, len = 0, proc = 0, xid = 0;
        EXPECT_EQ(comm_channel_recv(ch, &sender, &data, &len, &proc, &xid, &err), 0);
        EXPECT_EQ(sender, 9);
        std::string s(data ? data : "", std::size_t(len));
        comm_free(data);
        return s;
    };
    EXPECT_EQ(recv(a), "a1");
    EXPECT_EQ(recv(b), "b1");
    // b's queue hands out its messages in arrival order.
    EXPECT_EQ(recv(b), "b2");

    // Sending from a channel names it as the sender.
    ASSERT_EQ(comm_channel_send_to(a, 5, "hi", 2, 3, 11, &err), 0);
    // The arguments are target 5, kind 3 and xid 11, and channel a's number 1 is written as the
    // sender.
    EXPECT_EQ(read_all(p.from_ctx[0]), wire(11, 1, 5, 3, 0, "hi"));
    EXPECT_EQ(comm_channel_reply(a, "x", 1, 0, 0, &err), -1);
    EXPECT_EQ(err, COMM_ERR_NO_CONTEXT);

    // Closing the context while channels remain only marks it.
    comm_context* ctx = p.ctx;
    // Clearing p.ctx keeps PipeCtx's destructor from closing the context a second time.
    p.ctx = nullptr;
    comm_close_context(ctx);
    EXPECT_EQ(ctx->flags & COMM_FLAG_CLOSE_PENDING, COMM_FLAG_CLOSE_PENDING);
    // A context that is pending close refuses new channels.
    EXPECT_EQ(comm_channel_open(ctx, 3, &err), nullptr);
    comm_channel_close(a);
    EXPECT_EQ(ctx->channel_count, 1);
    comm_channel_close(b);  // the last one closes the descriptors
    char c;
    // read returning 0 means end of file, so the write end was closed along with the last channel.
    EXPECT_EQ(read(p.from_ctx[0], &c, 1), 0);
}

TEST_F(CommTest, ShutDownContextRefusesNewChannelsWithClosed) {
    PipeCtx p;
    comm_shutdown(p.ctx);
    int err = 0;
    EXPECT_EQ(comm_channel_open(p.ctx, 1, &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_CLOSED);
    // The refusal is also recorded in the context's last_error.
    EXPECT_EQ(p.ctx->last_error, COMM_ERR_CLOSED);
}
