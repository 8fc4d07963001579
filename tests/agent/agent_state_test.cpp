/*
 * Tests the agent's process-wide state and the helpers that depend on it. agent_state_create makes
 * one shared state and config, and agent_state_destroy removes both. Each test therefore ends with
 * a destroy, so the next one starts with no state. While the state exists, counted allocations are
 * charged to its allocated_bytes; otherwise they go to the tools' counter. The directory stack
 * works only while a state exists.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <unistd.h>

#include "agent/base/config.h"
#include "agent/base/dir_stack.h"
#include "agent/base/elapsed.h"
#include "agent/base/state.h"
#include "agent/machine/startup.h"
#include "platform/error.h"
#include "test_env.h"
#include "toollib/toollib.h"

using kvetest::TempDrive;

namespace {

// Returns the process's working folder, which mp_push_dir and mp_pop_dir change.
std::string cwd() { return std::filesystem::current_path().string(); }

TEST(AgentState, CreateOnceAndDestroy) {
    EXPECT_EQ(agent_state_get(), nullptr);
    EXPECT_EQ(config_get(), nullptr);
    agent_state* s = agent_state_create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->tcp_port, 6543);
    EXPECT_EQ(s->host_type, 4);
    EXPECT_EQ(s->flags, 0u);
    EXPECT_EQ(s->allocated_bytes, 0);
    // A second create hands back the existing state, not a new one.
    EXPECT_EQ(agent_state_create(), s);
    EXPECT_EQ(agent_state_get(), s);
    ASSERT_NE(config_get(), nullptr);
    EXPECT_EQ(config_get()->UpdateIPInterval, 1440);

    s->set(AS_SHUTDOWN | AS_REBOOT);
    s->clear(AS_SHUTDOWN);
    EXPECT_TRUE(s->has(AS_REBOOT));
    EXPECT_FALSE(s->has(AS_SHUTDOWN));

    agent_state_destroy();
    EXPECT_EQ(agent_state_get(), nullptr);
    EXPECT_EQ(config_get(), nullptr);
    // With no state, config defaults cannot be set up, so the call returns -1.
    EXPECT_EQ(init_config_defaults(), -1);
    agent_state_destroy();  // a second destroy is harmless
}

TEST(AgentState, CountedAllocationUsesTheAgentsCounter) {
    int32_t tools_before = counted_total();
    agent_state* s = agent_state_create();
    ASSERT_NE(s, nullptr);
    // A fresh state starts counting at zero, whatever the tools' counter held.
    EXPECT_EQ(counted_total(), 0);

    plat::set_last_error(77);
    // The error is set to 77 first, so the check below shows that size 0 leaves it untouched.
    EXPECT_EQ(counted_alloc(0, 1), nullptr);
    EXPECT_EQ(plat::last_error(), 77u);  // size 0: no block, no error

    auto* p = static_cast<unsigned char*>(counted_alloc(100, 1));
    ASSERT_NE(p, nullptr);
    // The block comes back zeroed, checked at its first and last byte.
    EXPECT_EQ(p[0] | p[99], 0);
    EXPECT_EQ(s->allocated_bytes, 100);
    p = static_cast<unsigned char*>(counted_realloc(p, 100, 150));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(counted_total(), 150);
    counted_free(p, 150);
    EXPECT_EQ(counted_total(), 0);

    char* t = counted_strdup("abc");
    // Three characters plus the terminator make 4 counted bytes.
    EXPECT_EQ(counted_total(), 4);
    counted_free(t, 4);
    EXPECT_EQ(counted_strdup(nullptr), nullptr);

    // A request this large fails, sets the memory error and charges nothing.
    EXPECT_EQ(counted_alloc(SIZE_MAX / 2, 0), nullptr);
    EXPECT_EQ(plat::last_error(), plat::ERR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(counted_total(), 0);

    agent_state_destroy();
    EXPECT_EQ(counted_total(), tools_before);  // back on the tools' counter
}

TEST(AgentState, Elapsed) {
    // Moves the stamp back 1.5 s, borrowing a second when millis is under 500. For example, 3 s
    // 200 ms becomes 1 s 700 ms. The upper bound of 2.5 leaves room for scheduling delay.
    elapsed_stamp since = mp_time_now();
    // 1.5 s earlier, without waiting for it.
    if (since.millis >= 500) since.millis = uint16_t(since.millis - 500);
    else {
        since.millis = uint16_t(since.millis + 500);
        since.seconds -= 1;
    }
    since.seconds -= 1;
    double e = mp_elapsed(since);
    EXPECT_GE(e, 1.5);
    EXPECT_LT(e, 2.5);
}

TEST(AgentState, DirectoryStack) {
    TempDrive c('C');
    std::filesystem::create_directories(c.native("work/sub"));
    // Before any state exists, both push and pop fail.
    EXPECT_EQ(mp_push_dir(nullptr), -1);  // no agent state
    EXPECT_EQ(mp_pop_dir(), -1);
    ASSERT_NE(agent_state_create(), nullptr);
    const std::string start = cwd();

    EXPECT_EQ(mp_pop_dir(), -1);  // empty stack
    ASSERT_EQ(mp_push_dir("C:\\WORK"), 0);
    EXPECT_EQ(cwd(), std::filesystem::canonical(c.native("work")).string());
    // A relative folder is taken from the drive's root, not from where the
    // process stands.
    EXPECT_EQ(mp_push_dir("sub"), -1);
    ASSERT_EQ(mp_push_dir("work\\sub"), 0);
    EXPECT_EQ(cwd(), std::filesystem::canonical(c.native("work/sub")).string());
    EXPECT_EQ(mp_push_dir("C:\\missing"), -1);
    // The failed push of a missing folder left the stack unchanged.
    EXPECT_EQ(agent_state_get()->dir_stack.size(), 2u);
    // After this extra save, the three pops return to work\sub, then work, then the start folder.
    ASSERT_EQ(mp_push_dir(nullptr), 0);  // saves without moving
    EXPECT_EQ(mp_pop_dir(), 0);
    EXPECT_EQ(mp_pop_dir(), 0);
    EXPECT_EQ(cwd(), std::filesystem::canonical(c.native("work")).string());
    EXPECT_EQ(mp_pop_dir(), 0);
    EXPECT_EQ(cwd(), start);
    EXPECT_EQ(mp_pop_dir(), -1);

    EXPECT_EQ(mp_net_cleanup(0), 0);
    EXPECT_EQ(mp_failed_op_hook(5), 0);
    agent_state_destroy();
}

}  // namespace
