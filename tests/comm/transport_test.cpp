// TCP and local-socket transports, accept, errno mapping, the received-byte
// hook, and the default event hooks with their watch sets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "comm_fixture.h"

using commtest::CommTest;

namespace {

// Loopback address already in network byte order, the form comm_tcp_connect is handed here.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A connected pair over loopback TCP: listener, client and accepted side.
struct TcpPair {
    comm_context* listener = nullptr;
    comm_context* client = nullptr;
    comm_context* server = nullptr;
    // Listens on an ephemeral port with a backlog of 5, reads back the chosen port, connects and
    // accepts within five seconds; a failure is only recorded by EXPECT and leaves a null pointer,
    // so each test asserts both sides first.
    TcpPair() {
        int err = 0;
        listener = comm_tcp_listen(0, 5, &err);
        uint16_t port = 0;
        EXPECT_EQ(comm_listen_port(listener, &port, &err), 0);
        client = comm_tcp_connect(kLoopback, port, &err);
        EXPECT_NE(client, nullptr) << err;
        timeval wait{5, 0};
        server = comm_accept_timed(listener, &wait, nullptr, &err);
        EXPECT_NE(server, nullptr) << err;
    }
    // Closes in reverse order of creation; a test that closes a side itself sets that member to
    // null first.
    ~TcpPair() {
        comm_close_context(client);
        comm_close_context(server);
        comm_close_context(listener);
    }
};

}  // namespace

TEST_F(CommTest, TcpListenOnPortZeroReportsTheChosenPortInNetworkOrder) {
    int err = 0;
    comm_context* l = comm_tcp_listen(0, 5, &err);
    ASSERT_NE(l, nullptr);
    uint16_t port = 0;
    // The port comes back in network byte order, so it is compared unconverted with sin_port, and
    // only ntohs of it is tested for being non-zero, showing port 0 was replaced.
    ASSERT_EQ(comm_listen_port(l, &port, &err), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(l->descriptor, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(port, a.sin_port);
    EXPECT_NE(ntohs(port), 0);
    // Nothing pending: a non-blocking accept fails at once.
    EXPECT_EQ(comm_accept(l, nullptr, &err), nullptr);
    // With nothing pending the plain accept reports COMM_ERR_SYSTEM, while the timed accept with a
    // zero wait reports COMM_ERR_TIMED_OUT instead.
    EXPECT_EQ(err, COMM_ERR_SYSTEM);
    timeval zero{0, 0};
    EXPECT_EQ(comm_accept_timed(l, &zero, nullptr, &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_TIMED_OUT);
    comm_close_context(l);

    // A context with family_kind 5 is turned away with COMM_ERR_NO_CONTEXT, the same code a null
    // listener gives comm_listen_port.
    comm_context odd;
    odd.family_kind = 5;
    EXPECT_EQ(comm_accept_any(&odd, nullptr, &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_NO_CONTEXT);
    EXPECT_EQ(comm_listen_port(nullptr, &port, &err), -1);
    EXPECT_EQ(err, COMM_ERR_NO_CONTEXT);
}

TEST_F(CommTest, ConnectingWhereNothingListensGivesClosed) {
    int err = 0;
    comm_context* l = comm_tcp_listen(0, 5, &err);
    uint16_t port = 0;
    comm_listen_port(l, &port, &err);
    comm_close_context(l);  // the port is free again
    // The refused connection is reported as COMM_ERR_CLOSED, not as a system error.
    EXPECT_EQ(comm_tcp_connect(kLoopback, port, &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_CLOSED);
}

TEST_F(CommTest, TcpMessagesCountEveryReceivedByte) {
    TcpPair p;
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.server->peer_address.size(), sizeof(sockaddr_in));
    // A running total kept by the received-byte hook; taking a difference keeps earlier tests'
    // bytes out of the count.
    long long before = commtest::g_received.load();
    std::string data(100000, 'q');
    int err = 0;
    // Sent from its own thread so a payload larger than the socket buffers can keep flowing while
    // the server reads.
    std::thread writer([&] { EXPECT_EQ(comm_send(p.client, data.data(), int(data.size()), 0, 3, nullptr), 0); });
    char* got = nullptr;
    int len = 0, kind = -1, xid = 0;
    ASSERT_EQ(comm_recv(p.server, &got, &len, &kind, &xid, &err), 0) << err;
    writer.join();
    EXPECT_EQ(std::string(got, std::size_t(len)), data);
    EXPECT_EQ(xid, 3);
    comm_free(got);
    // One message of 100000 payload bytes counts as 100036 received bytes: the hook also sees the
    // 36 bytes that travel with the payload.
    EXPECT_EQ(commtest::g_received.load() - before, 36 + 100000);
}

TEST_F(CommTest, OrderlyCloseAndResetPeerBothGiveClosed) {
    for (bool reset : {false, true}) {
        TcpPair p;
        ASSERT_TRUE(p.client && p.server);
        if (reset) {
            // A zero linger time makes the close send a reset instead of an orderly shutdown; both
            // must surface as COMM_ERR_CLOSED.
            linger l{1, 0};  // close with RST
            setsockopt(p.client->descriptor, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        comm_close_context(p.client);
        // Cleared so the destructor is not handed the context just closed.
        p.client = nullptr;
        int err = 0;
        char* data = nullptr;
        int len = 0, kind = 0, xid = 0;
        EXPECT_EQ(comm_recv(p.server, &data, &len, &kind, &xid, &err), -1);
        EXPECT_EQ(err, COMM_ERR_CLOSED) << (reset ? "reset" : "close");
        // A send to a peer that is gone fails too, never raises SIGPIPE.
        int serr = 0;
        int r = 0;
        // The first sends after the peer is gone may still be taken into the local buffer, so up
        // to 100 are tried until one reports the failure.
        for (int i = 0; i < 100 && r == 0; ++i) r = comm_send(p.server, "x", 1, 0, 0, &serr);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(serr, COMM_ERR_CLOSED);
    }
}

TEST_F(CommTest, LocalSocketsConnectFromNumberedPathsInAPrivateDirectory) {
    const char* dir = comm_ipc_dir();
    ASSERT_NE(dir, nullptr);
    struct stat st{};
    // lstat, not stat, so a link standing in for the directory is seen as a link; the directory
    // must be mode 0700 and owned by the effective user.
    ASSERT_EQ(lstat(dir, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    std::string path = comm_local_socket_path(4321);
    EXPECT_EQ(path, std::string(dir) + "/0-4321");
    int err = 0;
    comm_context* l = comm_local_listen(path.c_str(), 5, &err);
    ASSERT_NE(l, nullptr) << err;
    comm_context* c1 = comm_local_connect(path.c_str(), &err);
    ASSERT_NE(c1, nullptr) << err;
    comm_context* c2 = comm_local_connect(path.c_str(), &err);
    ASSERT_NE(c2, nullptr) << err;
    std::string own = std::string(dir) + "/0ipc";
    // Each local connect leaves its own socket name in the directory: after two connects from this
    // process, names ending in the pid and in pid plus one both exist.
    EXPECT_EQ(access((own + std::to_string(getpid())).c_str(), F_OK), 0);
    EXPECT_EQ(access((own + std::to_string(getpid() + 1)).c_str(), F_OK), 0);

    timeval wait{5, 0};
    comm_context* s1 = comm_accept_timed(l, &wait, nullptr, &err);
    ASSERT_NE(s1, nullptr) << err;
    // Accepting removes the peer's own socket name.
    EXPECT_NE(access((own + std::to_string(getpid())).c_str(), F_OK), 0);
    ASSERT_EQ(comm_send(c1, "local", 5, 1, 2, &err), 0);
    char* data = nullptr;
    int len = 0, kind = 0, xid = 0;
    ASSERT_EQ(comm_recv(s1, &data, &len, &kind, &xid, &err), 0);
    EXPECT_EQ(std::string(data, std::size_t(len)), "local");
    comm_free(data);
    comm_context* s2 = comm_accept_timed(l, &wait, nullptr, &err);
    for (auto* c : {c1, c2, s1, s2, l}) comm_close_context(c);
    // Removes the listening path in case closing the listener left it in place.
    unlink(path.c_str());
}

TEST_F(CommTest, LocalConnectToAMissingPathFailsAndLeavesNoName) {
    int err = 0;
    std::string path = std::string(comm_ipc_dir()) + "/nobody-here";
    EXPECT_EQ(comm_local_connect(path.c_str(), &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_CLOSED);
    // A failed connect must leave no socket name for this process behind.
    EXPECT_NE(access((std::string(comm_ipc_dir()) + "/0ipc" + std::to_string(getpid())).c_str(), F_OK), 0);
}

TEST_F(CommTest, AnIpcDirectoryOwnedBySomeoneElseOrALinkIsRefused) {
    std::string base = kvetest::make_temp_dir("ipc");
    std::string link = base + "/link";
    ASSERT_EQ(symlink(base.c_str(), link.c_str()), 0);
    // With the IPC directory pointed at a symbolic link, comm_ipc_dir returns null and a local
    // connect fails with COMM_ERR_SYSTEM; anything printed to stdout meanwhile is captured and
    // dropped.
    kvetest::ScopedEnv env("KVE_IPC_DIR", link.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(comm_ipc_dir(), nullptr);
    int err = 0;
    EXPECT_EQ(comm_local_connect("/x", &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_SYSTEM);
    testing::internal::GetCapturedStdout();
}

TEST_F(CommTest, DefaultWatchSetsKeepDuplicatesAndCapAtSixtyFour) {
    // Resets the default hooks; the counts are kept as a baseline because the sets need not start
    // empty.
    default_init();
    comm_fd_set r, w;
    hook_copy_sets(&r, &w, nullptr);
    comm_context ctx;
    ctx.descriptor = 1000;
    ctx.second_descriptor = 1001;
    ctx.transport_kind = COMM_TRANSPORT_PAIR;
    uint32_t r0 = r.count, w0 = w.count;
    // Mode 0 watches for reading and 1 for writing; adding the same context twice puts its
    // descriptor in the read set twice.
    hook_watch_add(&ctx, 0);
    hook_watch_add(&ctx, 0);
    hook_watch_add(&ctx, 1);
    hook_watch_test(&ctx, 0);
    int err = -1;
    // Returns 64, the cap on each set, and clears err.
    EXPECT_EQ(hook_copy_sets(&r, &w, &err), 64);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(r.count, r0 + 2);
    EXPECT_EQ(r.fds[r.count - 1], 1000);
    ASSERT_EQ(w.count, w0 + 1);
    EXPECT_EQ(w.fds[w.count - 1], 1001);  // a pair writes on its second descriptor
    // One remove takes out one entry, so the other duplicate stays until the second remove.
    hook_watch_remove(&ctx, 0);
    hook_copy_sets(&r, &w, nullptr);
    EXPECT_EQ(r.count, r0 + 1);
    hook_watch_remove(&ctx, 0);
    hook_watch_remove(&ctx, 1);

    comm_context other;
    // Seventy distinct descriptors are added, but the copied read set holds only 64.
    for (int i = 0; i < 70; ++i) {
        other.descriptor = 2000 + i;
        hook_watch_add(&other, 0);
    }
    hook_copy_sets(&r, &w, nullptr);
    EXPECT_EQ(r.count, 64u);
    for (int i = 0; i < 70; ++i) {
        other.descriptor = 2000 + i;
        hook_watch_remove(&other, 0);
    }
    comm_context none;
    EXPECT_EQ(hook_watch_test(&none, 0), 1);  // no descriptor counts as ready
}

TEST_F(CommTest, DefaultSelectAndWaitReadableReportReadiness) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    comm_context ctx;
    ctx.descriptor = sv[0];
    int err = 0;
    timeval zero{0, 0};
    // A zero wait with nothing to read returns -1 with COMM_ERR_TIMED_OUT rather than blocking.
    EXPECT_EQ(default_wait_readable(&ctx, &zero, &err), -1);
    EXPECT_EQ(err, COMM_ERR_TIMED_OUT);
    default_init();
    hook_watch_add(&ctx, 0);
    // Returns 0 while nothing is readable and 1 once the peer has written a byte; hook_watch_test
    // then reports the context ready.
    EXPECT_EQ(hook_select(&zero), 0);
    EXPECT_EQ(hook_watch_test(&ctx, 0), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(hook_select(&zero), 1);
    EXPECT_EQ(hook_watch_test(&ctx, 0), 1);
    EXPECT_EQ(default_wait_readable(&ctx, &zero, &err), 1);
    hook_watch_remove(&ctx, 0);
    close(sv[1]);  // hang-up counts as ready
    char c;
    // The pending byte is read first so only the hang-up is left to make the descriptor readable.
    ASSERT_EQ(read(sv[0], &c, 1), 1);
    EXPECT_EQ(default_wait_readable(&ctx, &zero, &err), 1);
    close(sv[0]);
}

TEST_F(CommTest, ReservedPortConnectUsesTheBindHook) {
    // Static so the lambda can use it without a capture.
    static std::atomic<int> asked{0};
    comm_agent_hooks h;
    h.bdt_comm_packet_timeout = commtest::stub_timeout;
    // The hook is handed a pointer to a port whose value, 1023, is recorded; it returns a socket
    // bound to an ephemeral loopback port.
    h.init_bind_below = [](int* port) -> int {
        asked = *port;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    };
    comm_set_agent_hooks(h);
    int err = 0;
    comm_context* l = comm_tcp_listen(0, 5, &err);
    uint16_t port = 0;
    comm_listen_port(l, &port, &err);
    comm_context* c = socket_comm_reserved_connect(kLoopback, port, &err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(asked.load(), 1023);
    comm_close_context(c);

    // A hook failing with EMFILE makes the reserved connect return null with
    // COMM_ERR_TOO_MANY_SOCKETS.
    h.init_bind_below = [](int*) -> int {
        errno = EMFILE;
        return -1;
    };
    comm_set_agent_hooks(h);
    EXPECT_EQ(socket_comm_reserved_connect(kLoopback, port, &err), nullptr);
    EXPECT_EQ(err, COMM_ERR_TOO_MANY_SOCKETS);
    comm_close_context(l);
}

TEST_F(CommTest, SocketsAreClosedThroughTheLingerHook) {
    static std::atomic<int> closed{0};
    comm_agent_hooks h;
    // Counts every close routed through the hook; closing one listener passes through it once.
    h.sock_close_linger = [](int fd) {
        ++closed;
        return close(fd);
    };
    comm_set_agent_hooks(h);
    int err = 0;
    comm_context* l = comm_tcp_listen(0, 5, &err);
    ASSERT_NE(l, nullptr);
    int before = closed;
    comm_close_context(l);
    EXPECT_EQ(closed - before, 1);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Takes the descriptor by pointer and returns 0 on a fresh TCP socket, which the test then
    // closes itself.
    EXPECT_EQ(socket_comm_keepalive(&fd, &err), 0);
    close(fd);
}
