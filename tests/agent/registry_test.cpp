// The connection registry: it owns the records it is handed and the threads
// it starts; a release closes the socket once, a join waits within its bound;
// a finished thread parks and serves the next body from a fresh state.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/base/thr.h"
#include "agent/conn/registry.h"
#include "platform/error.h"
#include "toollib/toollib.h"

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

namespace {

// Waits (bounded) until n threads are parked.
bool parked_soon(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (registry_parked_threads() != n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

int cooperative_entry(void*) { return 0; }

// A connection leaves its thread's state behind as it may: the next
// connection, run on the same parked thread, finds none of it.
TEST(Registry, ParkedThreadServesTheNextWithFreshState) {
    std::thread::id first, second;
    ASSERT_TRUE(registry_start_thread([&] {
        first = std::this_thread::get_id();
        errno = EIO;
        plat::set_last_error(5);
        log_literal("the first connection's peer", 7);
        ASSERT_NE(thr_create(cooperative_entry, 0, "left", nullptr), nullptr);
        char text[] = "one\ntwo\n";
        std::FILE* in = fmemopen(text, sizeof text - 1, "r");
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(tool_filter_lines(in, nullptr, "TWO", nullptr, TOOL_SKIP_MATCH), 1);
        std::fclose(in);
    }));
    ASSERT_TRUE(parked_soon(1));
    int err = -1;
    uint32_t last = 1;
    int coop = -1;
    std::string literal = "?";
    ASSERT_TRUE(registry_start_thread([&] {
        second = std::this_thread::get_id();
        err = errno;
        last = plat::last_error();
        coop = thr_count();
        literal = log_message_text(0x100 | 7);
    }));
    ASSERT_TRUE(parked_soon(1));
    EXPECT_EQ(first, second);  // the same thread served both
    EXPECT_EQ(err, 0);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(coop, 0);
    EXPECT_EQ(literal, "");
    EXPECT_TRUE(registry_join_threads(30));
    EXPECT_EQ(registry_parked_threads(), 0);
}

// At most eight threads stay parked; a join ends them all.
TEST(Registry, ParksAtMostEightAndAJoinEndsThem) {
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(registry_start_thread([&ran, released] {
        released.wait();
        ++ran;
    }));
    EXPECT_EQ(registry_parked_threads(), 0);
    go.set_value();
    ASSERT_TRUE(parked_soon(8));
    // A parked thread takes the next body.
    ASSERT_TRUE(registry_start_thread([&ran] { ++ran; }));
    EXPECT_TRUE(registry_join_threads(30));
    EXPECT_EQ(ran, 12);
    EXPECT_EQ(registry_parked_threads(), 0);
}

}  // namespace
