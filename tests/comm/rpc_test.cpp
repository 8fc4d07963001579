// Remote procedure calls over channels on one connection: a served call, a
// one-way call, a refusal, status rules and set-aside replies.
#include "comm/rpc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "comm_fixture.h"

using commtest::CommTest;

namespace {

constexpr int kServerChannel = 100;
constexpr int kClientChannel = 7;
std::atomic<int> g_oneway_runs{0};

int encode_int(void* v, char** data, int* len) {
    *data = static_cast<char*>(comm_malloc(4));
    std::memcpy(*data, v, 4);
    *len = 4;
    return 1;
}
int decode_int(const char* data, int len, void** out) {
    if (len != 4) return 0;
    auto* v = new int;
    std::memcpy(v, data, 4);
    *out = v;
    return 1;
}
void free_int(void* v) { delete static_cast<int*>(v); }

int run_double(rpc_call_record*, void* args, void** result, int) {
    *result = new int(*static_cast<int*>(args) * 2);
    free_int(args);
    return 1;
}
int run_status5(rpc_call_record*, void*, void**, int) { return 5; }
int run_no_reply(rpc_call_record*, void*, void**, int) {
    ++g_oneway_runs;
    return 3;
}
int run_stop(rpc_call_record* call, void*, void**, int) {
    rpc_stop(call);
    return 1;
}

const rpc_procedure kTable[] = {
    {1, run_double, encode_int, decode_int, free_int, encode_int, decode_int, free_int},
    {2, run_status5, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {3, run_no_reply, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {9, run_stop, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
const int kCount = 4;

// The client's view also knows a procedure the server lacks.
const rpc_procedure kClientTable[] = {
    kTable[0], kTable[1], kTable[2], kTable[3],
    {50, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

struct Link {
    int sv[2];
    comm_context* server = nullptr;
    comm_context* client = nullptr;
    Link() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
        int err = 0;
        server = comm_descriptor_context(sv[0], sv[0], &err);
        client = comm_descriptor_context(sv[1], sv[1], &err);
    }
};

}  // namespace

TEST_F(CommTest, RpcCallsOneWayCallsAndRefusals) {
    Link link;
    int err = 0;
    comm_channel* serving = comm_channel_open(link.server, kServerChannel, &err);
    std::thread server([&] {
        int e = 0;
        timeval wait{30, 0};
        EXPECT_EQ(rpc_serve(nullptr, &serving, 1, kTable, kCount, 1, &wait, &e), 0) << e;
    });
    comm_channel* ch = comm_channel_open(link.client, kClientChannel, &err);
    rpc_program* prog = rpc_client_program(kServerChannel, kClientTable, 5, &err);
    ASSERT_TRUE(ch && prog);

    // One-way first: it runs but sends nothing, so the next reply read is the
    // answer to the following call.
    ASSERT_EQ(rpc_send_oneway(prog, ch, 3, nullptr, &err), 0);
    int arg = 21;
    void* result = nullptr;
    EXPECT_EQ(rpc_call(prog, ch, 1, &arg, &result, &err), 0) << err;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*static_cast<int*>(result), 42);
    free_int(result);
    EXPECT_EQ(g_oneway_runs.load(), 1);

    result = nullptr;
    EXPECT_EQ(rpc_call(prog, ch, 2, nullptr, &result, &err), 5);
    EXPECT_EQ(result, nullptr);
    // Unknown to the server: refused with 27 and no data.
    EXPECT_EQ(rpc_call(prog, ch, 50, nullptr, &result, &err), COMM_ERR_NO_PROCEDURE);
    // Unknown to the client's own table: never sent.
    EXPECT_EQ(rpc_call(prog, ch, 51, nullptr, &result, &err), -1);
    EXPECT_EQ(err, COMM_ERR_NO_PROCEDURE);
    // A reply that is not sent (run returned 3) leaves a timed wait to time out.
    timeval short_wait{0, 200000};
    EXPECT_EQ(rpc_call_timed(prog, ch, 3, nullptr, &short_wait, &result, &err), -1);
    EXPECT_EQ(err, COMM_ERR_TIMED_OUT);

    EXPECT_EQ(rpc_call(prog, ch, 9, nullptr, &result, &err), 0);
    server.join();
    comm_channel_close(serving);
    comm_channel_close(ch);
    rpc_free_program(prog);
    comm_close_context(link.server);
    comm_close_context(link.client);
}

TEST_F(CommTest, RpcRepliesForOtherCallsAreSetAside) {
    Link link;
    int err = 0;
    comm_channel* ch = comm_channel_open(link.client, kClientChannel, &err);
    rpc_program* prog = rpc_client_program(kServerChannel, kTable, kCount, &err);
    // Replies for xid 6 then 7 arrive from some reply channel.
    comm_channel* from = comm_reply_channel_open(link.server, 0x40000001, kClientChannel, &err);
    ASSERT_EQ(comm_channel_reply(from, nullptr, 0, 2, 6, &err), 0);
    ASSERT_EQ(comm_channel_send(from, kClientChannel, nullptr, 0, 2, 7, 17, &err), 0);
    void* result = nullptr;
    EXPECT_EQ(rpc_await_reply(prog, ch, 7, nullptr, &result, &err), 17);
    // Nothing more is on the connection: xid 6 comes from the set-aside list.
    EXPECT_EQ(rpc_await_reply(prog, ch, 6, nullptr, &result, &err), 0);
    comm_channel_close(from);
    comm_channel_close(ch);
    rpc_free_program(prog);
    comm_close_context(link.server);
    comm_close_context(link.client);
}

// A reply whose status is -1 is the peer's failure, not a local one: it comes
// back as 23, with the decoded result the caller owns and frees.
TEST_F(CommTest, RpcPeerStatusMinusOneIsNotALocalFailure) {
    Link link;
    int err = 0;
    comm_channel* ch = comm_channel_open(link.client, kClientChannel, &err);
    rpc_program* prog = rpc_client_program(kServerChannel, kTable, kCount, &err);
    comm_channel* from = comm_reply_channel_open(link.server, 0x40000001, kClientChannel, &err);
    int value = 99;
    ASSERT_EQ(comm_channel_send(from, kClientChannel, reinterpret_cast<char*>(&value), 4, 1, 3, -1, &err), 0);
    void* result = nullptr;
    EXPECT_EQ(rpc_await_reply(prog, ch, 3, nullptr, &result, &err), COMM_ERR_RPC_FAILED);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*static_cast<int*>(result), 99);
    free_int(result);
    comm_channel_close(from);
    comm_channel_close(ch);
    rpc_free_program(prog);
    comm_close_context(link.server);
    comm_close_context(link.client);
}

// A call whose send fails shuts the connection down; its owner still closes
// its channels and the context in its own order.
TEST_F(CommTest, RpcFailedSendLeavesTheContextToItsOwner) {
    Link link;
    int err = 0;
    comm_channel* ch = comm_channel_open(link.client, kClientChannel, &err);
    rpc_program* prog = rpc_client_program(kServerChannel, kTable, kCount, &err);
    comm_close_context(link.server);  // nobody reads: the send fails
    void* result = nullptr;
    int arg = 1;
    EXPECT_EQ(rpc_call(prog, ch, 1, &arg, &result, &err), -1);
    EXPECT_NE(link.client->flags & COMM_FLAG_SHUTDOWN, 0);
    comm_channel_close(ch);
    comm_close_context(link.client);
    rpc_free_program(prog);
}

// Messages for a channel nobody reads, and replies to calls nobody awaits,
// are kept only up to their bounds.
TEST_F(CommTest, QueuesForOtherChannelsAndCallsAreBounded) {
    Link link;
    int err = 0;
    comm_channel* ch = comm_channel_open(link.client, kClientChannel, &err);
    comm_channel* idle = comm_channel_open(link.client, kClientChannel + 1, &err);
    rpc_program* prog = rpc_client_program(kServerChannel, kTable, kCount, &err);
    comm_channel* from = comm_reply_channel_open(link.server, 0x40000001, kClientChannel, &err);
    std::thread flood([&] {
        int e = 0;
        for (int i = 0; i < COMM_QUEUE_MAX_MESSAGES + 50; ++i) {
            comm_channel_send(from, kClientChannel + 1, "x", 1, 1, 0, 0, &e);
            comm_channel_send(from, kClientChannel, nullptr, 0, 2, 1000 + i, 0, &e);  // replies to other calls
        }
        comm_channel_send(from, kClientChannel, nullptr, 0, 2, 5, 0, &e);
    });
    void* result = nullptr;
    EXPECT_EQ(rpc_await_reply(prog, ch, 5, nullptr, &result, &err), 0);
    flood.join();
    EXPECT_EQ(idle->queued, COMM_QUEUE_MAX_MESSAGES);
    EXPECT_EQ(ch->set_aside_count, COMM_QUEUE_MAX_MESSAGES);
    // What was kept is still there to be taken, first come first.
    EXPECT_EQ(rpc_await_reply(prog, ch, 1000, nullptr, &result, &err), 0);
    comm_channel_close(from);
    comm_channel_close(idle);
    comm_channel_close(ch);
    rpc_free_program(prog);
    comm_close_context(link.server);
    comm_close_context(link.client);
}

TEST(Rpc, ProcedureLookupIsRangeCheckedWithoutOverflow) {
    const rpc_procedure wide[] = {{INT32_MAX - 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
                                  {INT32_MAX, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
    rpc_program* p = rpc_new_program(1, wide, 2, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rpc_procedure_lookup(p, INT32_MAX), &wide[1]);
    EXPECT_EQ(rpc_procedure_lookup(p, INT32_MIN), nullptr);
    EXPECT_EQ(rpc_procedure_lookup(p, 0), nullptr);
    rpc_free_program(p);
    // A table spanning the whole int range is refused rather than indexed.
    const rpc_procedure sparse[] = {{INT32_MIN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
                                    {INT32_MAX, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
    EXPECT_EQ(rpc_new_program(1, sparse, 2, 0), nullptr);
}
