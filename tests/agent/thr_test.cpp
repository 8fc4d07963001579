/*
 * Tests the cooperative thread package. thr_sleep blocks only for a positive number of seconds,
 * and it leaves the platform last error alone. Two workers made by thr_create run under repeated
 * thr_schedule calls until none remain. The newest runs first, each yield passes control to the
 * other, and each keeps its own last error. thr_exit unwinds the caller's stack, and a thread ring
 * is seen only by the operating-system thread that created it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/base/thr.h"
#include "platform/error.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(ThrSleep, PlainSleepAndYield) {
    plat::set_last_error(1234);
    auto t0 = Clock::now();
    thr_sleep(0);
    thr_sleep(-3);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(plat::last_error(), 1234u);

    t0 = Clock::now();
    thr_sleep(1);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(plat::last_error(), 1234u);
    EXPECT_EQ(thr_schedule(), 0);
}

struct Shared {
    std::string log;
    bool unwound = false;
};

// Its destructor runs only if b's stack is unwound, so s->unwound tells whether thr_exit unwound
// or abandoned the frame.
struct Guard {
    Shared* s;
    ~Guard() { s->unwound = true; }
};

int worker_a(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    plat::set_last_error(11);
    s->log += "a1 ";
    thr_sleep(0);
    // Records 11 even though b set 22 in between, showing the last error is saved and restored per
    // cooperative thread.
    s->log += "a2:" + std::to_string(plat::last_error()) + " ";
    thr_sleep(0);
    s->log += "a3 ";
    return 0;  // returning ends the thread like thr_exit
}

int worker_b(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    Guard g{s};
    plat::set_last_error(22);
    s->log += "b1 ";
    thr_sleep(0);
    s->log += "b2:" + std::to_string(plat::last_error()) + " ";
    thr_exit();
    s->log += "never ";
    return 0;
}

TEST(ThrPackage, RoundRobinWithOwnLastErrors) {
    Shared s;
    ASSERT_NE(thr_create(worker_a, 4096, "a", &s), nullptr);
    ASSERT_NE(thr_create(worker_b, 0, nullptr, &s), nullptr);  // b is the head
    EXPECT_EQ(thr_count(), 2);
    // The 20-round cap makes a scheduler that never drains fail the test instead of hanging it.
    int rounds = 0;
    while (thr_schedule() > 0) ASSERT_LT(++rounds, 20);
    // b yields, a yields, b resumes seeing 22 and exits, then a resumes seeing 11, yields once
    // more and returns.
    EXPECT_EQ(s.log, "b1 a1 b2:22 a2:11 a3 ");
    EXPECT_TRUE(s.unwound);  // thr_exit unwound b's stack
    EXPECT_EQ(thr_count(), 0);
    thr_exit();  // outside a cooperative thread: nothing happens
}

TEST(ThrPackage, RingsBelongToTheirThread) {
    Shared s;
    ASSERT_NE(thr_create(worker_a, 0, "a", &s), nullptr);
    // Another operating-system thread sees no cooperative thread and never switches.
    std::thread other([] {
        EXPECT_EQ(thr_count(), 0);
        plat::set_last_error(5);
        thr_sleep(0);
        EXPECT_EQ(plat::last_error(), 5u);
    });
    other.join();
    // Called by the scheduler's side, thr_sleep does not switch either.
    thr_sleep(0);
    // a has not run, because only thr_schedule on this thread starts it.
    EXPECT_EQ(s.log, "");
    while (thr_schedule() > 0) {
    }
    EXPECT_EQ(s.log, "a1 a2:11 a3 ");
}

}  // namespace
