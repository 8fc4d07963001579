// The connection registry: it owns the records it is handed and the threads
// it starts; a release closes the socket once, a join waits within its bound.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "agent/base/state.h"
#include "agent/conn/registry.h"

namespace {

TEST(Registry, OwnsRecordsUntilReleased) {
    ASSERT_NE(agent_state_create(), nullptr);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(sock_new_conn(-1), nullptr);
    connection_record* c = sock_new_conn(sv[0]);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(registry_first(), c);
    registry_set_listening(c);
    EXPECT_EQ(registry_listening(), c);

    sock_release(c);
    EXPECT_TRUE(registry_empty());
    EXPECT_EQ(registry_listening(), nullptr);  // the listening record went with it
    char byte;
    EXPECT_EQ(::recv(sv[1], &byte, 1, 0), 0);  // the far end sees the close
    ::close(sv[1]);
    agent_state_destroy();
}

TEST(Registry, JoinsItsThreadsWithinTheBound) {
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> ran{0};
    ASSERT_TRUE(registry_start_thread([&] { ++ran; }));
    ASSERT_TRUE(registry_start_thread([&, released] {
        released.wait();
        ++ran;
    }));
    EXPECT_FALSE(registry_join_threads(1));  // one still waits
    go.set_value();
    EXPECT_TRUE(registry_join_threads(30));
    EXPECT_EQ(ran, 2);
}

}  // namespace
