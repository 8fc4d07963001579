// The tick thread's rules and the progress meter, driven tick by tick without
// sleeping, against a recording stand-in for the progress-bar library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/base/progress.h"
#include "agent/base/state.h"
#include "agent/catgen/catwrite.h"
#include "agent/conn/connection.h"
#include "agent/conn/registry.h"
#include "agent/services/meter.h"
#include "agent/services/tick.h"
#include "test_env.h"

using namespace kvetest;

namespace {

// Title given to TOOLS_meter_start, expected back verbatim in the recorded create call.
constexpr char TITLE[] = "Installing Qvarno/Pellaro File Package";
// The recorded text call for completion, matched byte for byte including the double space.
constexpr char COMPLETE[] = "text Transfer Complete,  Closing Connections...";

// The recording library, put on C: (a path text goes through the drive
// mapping). The test keeps its own reference, so the record outlives the
// meter's unload.
class FakeGauge {
public:
    // Copies the built library onto drive C and opens it privately, so this test holds its own
    // reference. A failed open or symbol lookup leaves the entry pointers null, which ok()
    // reports.
    FakeGauge(const TempDrive& c, const char* built, const char* name) {
        native_ = c.native(std::string("lib/") + name);
        write_file(native_, read_file(built));
        path_text_ = std::string("C:\\lib\\") + name;
        handle_ = dlopen(native_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return;
        take_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "fake_gauge_take_calls"));
        no_window_ = reinterpret_cast<void (*)(int)>(dlsym(handle_, "fake_gauge_no_window"));
        on_destroy_ = reinterpret_cast<void (*)(void (*)())>(dlsym(handle_, "fake_gauge_on_destroy"));
    }
    ~FakeGauge() { release(); }
    bool ok() const { return take_ && no_window_ && on_destroy_; }
    const std::string& path_text() const { return path_text_; }
    // Each call returns only what was recorded since the previous one, which the per-case
    // expectations below rely on.
    std::string calls() const { return take_(); }
    void no_window(bool on) const { no_window_(on); }
    void on_destroy(void (*hook)()) const { on_destroy_(hook); }
    // Drops the test's reference; true when nobody else holds the library.
    bool release_and_check_unloaded() {
        release();
        // RTLD_NOLOAD returns a handle only if the library is still mapped, and the dlclose undoes
        // the reference that probe added.
        void* h = dlopen(native_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h) dlclose(h);
        return h == nullptr;
    }

private:
    // Nulling the handle keeps the destructor from closing it a second time after
    // release_and_check_unloaded.
    void release() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }
    std::string native_, path_text_;
    void* handle_ = nullptr;
    const char* (*take_)() = nullptr;
    void (*no_window_)(int) = nullptr;
    void (*on_destroy_)(void (*)()) = nullptr;
};

// Atomic because the update can run on the tick thread while the test reads the count.
std::atomic<int> g_update_calls{0};
std::vector<int> g_update_results;  // one per call; the last repeats
int fake_update() {
    int n = g_update_calls++;
    if (g_update_results.empty()) return 0;
    // Results go by call index, and the last one repeats. With {-2, -1, 0}, calls 0, 1, 2 and 3
    // return -2, -1, 0 and 0.
    return g_update_results[std::min<size_t>(size_t(n), g_update_results.size() - 1)];
}

struct TickMeter : ::testing::Test {
    TempDrive c{'C'};
    TempDrive d{'D'};
    agent_state* st = nullptr;
    config_record* cfg = nullptr;
    // Declared after c because its constructor copies the library onto that drive, and members
    // initialize in declaration order.
    FakeGauge gauge{c, KVE_FAKE_GAUGE, "libfakegauge.so"};

    void SetUp() override {
        st = agent_state_create();
        ASSERT_NE(st, nullptr);
        cfg = config_get();
        ASSERT_TRUE(gauge.ok());
        // Message 925 is catalogued as a bare %s, so meter texts reach the log unchanged.
        write_file(d.native("nls/agtmsg.cat"), catwrite::write({{925, "%s"}}));
        st->nls_path = "D:\\nls";
        // Closes whatever an earlier test left open, so this test's log and catalogs come from
        // drive D.
        log_close();
        log_close_catalogs();
        ASSERT_EQ(log_open("D:\\agent.log"), 0);
        TOOLS_set_library(gauge.path_text());
        misc_tick_reset();
        misc_tick_set_update_routine(fake_update);
        g_update_calls = 0;
        g_update_results.clear();
        cfg->expected_bytes = 0;
        cfg->received_bytes = 0;
        cfg->DebugMode = 0;
    }
    void TearDown() override {
        misc_tick_reset();
        // Clears the routine and library so later fixtures never reach this test's fake or its
        // drive.
        misc_tick_set_update_routine(nullptr);
        TOOLS_set_library("");
        log_close();
        log_close_catalogs();
        st->nls_path.clear();
        agent_state_destroy();
    }
    // The log so far, and a fresh one from here.
    std::string take_log() {
        // Closing first so the read sees everything written so far.
        log_close();
        std::string text = read_file(d.native("agent.log"));
        log_open("D:\\agent.log");
        return text;
    }
    // Ticks until the meter closes; the number of ticks it took, or -1.
    int ticks_until_closed(int limit) {
        for (int i = 1; i <= limit; ++i) {
            misc_tick_once();
            if (!misc_meter_is_open()) return i;
        }
        return -1;
    }
};

TEST_F(TickMeter, CountersSaturateAndCompressedSizesShrink) {
    misc_set_expected(1000, 1);
    EXPECT_EQ(cfg->expected_bytes.load(), 555);
    misc_set_expected(1000, 0);
    EXPECT_EQ(cfg->expected_bytes.load(), 1000);

    // INT32_MAX - 5 + 100 would overflow, and the add saturates at INT32_MAX instead of wrapping.
    cfg->received_bytes = INT32_MAX - 5;
    misc_add_received(100);
    EXPECT_EQ(cfg->received_bytes.load(), INT32_MAX);
    cfg->received_bytes = -1;  // a negative count no longer counts
    misc_add_received(5);
    EXPECT_EQ(cfg->received_bytes.load(), -1);
    cfg->received_bytes = 10;
    misc_add_received(0);
    misc_add_received(-3);
    EXPECT_EQ(cfg->received_bytes.load(), 10);
    misc_set_expected(77, 0);  // a new transfer starts from nothing
    EXPECT_EQ(cfg->received_bytes.load(), 0);

    // Many threads adding at once lose nothing.
    std::vector<std::thread> threads;
    // 8 threads adding 3 ten thousand times each must total 240000, so no concurrent add may be
    // lost.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) misc_add_received(3);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(cfg->received_bytes.load(), 8 * 10000 * 3);
}

TEST_F(TickMeter, StepShowsTheTruncatedPercentageAndAFullBarAsLevel102) {
    ASSERT_EQ(TOOLS_meter_start(TITLE), 0);
    // Drops the create call so each case sees only its own text and level.
    gauge.calls();
    // The percentage is received * 100 / expected, truncated. For example, 457 of 1000 shows 45,
    // and 1 of 3 shows 33. A count at or below zero counts as 1 byte, and values past expected or
    // at INT32_MAX must not overflow.
    struct { int32_t received, expected; const char* text; int level; } cases[] = {
        {457, 1000, "Percent Complete: 45%", 45},
        {29, 100, "Percent Complete: 29%", 29},     // exact, not 28
        {899, 1000, "Percent Complete: 89%", 89},
        {900, 1000, "Percent Complete: 100%", 102},  // 90 and above show as done
        {930, 1000, "Percent Complete: 100%", 102},
        {0, 100, "Percent Complete: 1%", 1},         // nothing received counts as one byte
        {-7, 100, "Percent Complete: 1%", 1},
        {5000, 1000, "Percent Complete: 100%", 102},  // more than expected is complete
        {INT32_MAX, INT32_MAX, "Percent Complete: 100%", 102},
        {1, 3, "Percent Complete: 33%", 33},
    };
    for (auto& k : cases) {
        misc_tick_reset();  // a fresh history each time
        misc_meter_step(k.received, k.expected);
        EXPECT_EQ(gauge.calls(), std::string("text ") + k.text + "\nlevel " + std::to_string(k.level) + "\n")
            << k.received << " of " << k.expected;
    }
    TOOLS_meter_close();
}

TEST_F(TickMeter, WindowOpensOnOneTickFollowsTheBytesAndClosesOnTheSecondQuietTickAfterCompletion) {
    // Debug mode 2 makes the library calls and percentages appear in the log, which the end of the
    // test checks.
    cfg->DebugMode = 2;
    misc_tick_once();  // nothing to meter
    misc_set_expected(1000, 0);
    misc_tick_once();  // opens, shows nothing yet
    EXPECT_TRUE(misc_meter_is_open());
    misc_add_received(500);
    misc_tick_once();
    misc_add_received(500);
    misc_tick_once();
    misc_transfer_done();
    misc_tick_once();  // first quiet tick: the completion text
    EXPECT_TRUE(misc_meter_is_open());
    misc_tick_once();  // second: closed
    EXPECT_FALSE(misc_meter_is_open());
    // Closing resets both counters, so the next transfer starts from zero.
    EXPECT_EQ(cfg->expected_bytes.load(), 0);
    EXPECT_EQ(cfg->received_bytes.load(), 0);
    misc_tick_once();  // stays closed
    // Each quiet tick after completion redraws the full bar before the completion text. The record
    // is create, 50%, full, then full plus completion on each of the two quiet ticks, and finally
    // destroy.
    std::string full = "text Percent Complete: 100%\nlevel 102\n";
    std::string complete = std::string(COMPLETE) + "\nlevel 102\n";
    EXPECT_EQ(gauge.calls(), std::string("create ") + TITLE + "\n" +
                                 "text Percent Complete: 50%\nlevel 50\n" + full + full + complete + full + complete +
                                 "destroy\n");
    // The library came with the window and went with it.
    EXPECT_TRUE(gauge.release_and_check_unloaded());

    std::string log = take_log();
    for (const char* text : {"Calling TOOLS library: TOOLS_meter_start", "Calling TOOLS library: TOOLS_meter_update",
                             "Percent Complete: 50\n", "Percent Complete: 100\n",
                             "Calling TOOLS library: TOOLS_meter_close"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

TEST_F(TickMeter, QuietTransfersCloseAfterTwentyOneUnchangedTicks) {
    struct { const char* name; bool done; int32_t received; int close_tick; } cases[] = {
        // Open on tick 1, first count on tick 2, 21 unchanged ticks after it.
        {"stalled", false, 10, 23},
        // Done, but short of 90%: no completion text, closed on the second quiet tick.
        {"done early", true, 500, 4},
        {"stalled at nothing", false, 0, 23},
    };
    for (auto& k : cases) {
        misc_tick_reset();
        misc_set_expected(1000, 0);
        misc_add_received(k.received);
        if (k.done) misc_transfer_done();
        EXPECT_EQ(ticks_until_closed(100), k.close_tick) << k.name;
        std::string calls = gauge.calls();
        EXPECT_EQ(calls.find("Transfer Complete"), std::string::npos) << k.name;
        EXPECT_EQ(calls.find("blocks"), std::string::npos) << k.name;
    }
    // Progress in the middle starts the count again.
    misc_tick_reset();
    misc_set_expected(1000, 0);
    // The 15 idle ticks stay under the limit, and the 5 bytes seen on the next tick restart the
    // count, so it closes at 1 + 21 = 22.
    for (int i = 0; i < 15; ++i) misc_tick_once();
    misc_add_received(5);
    EXPECT_EQ(ticks_until_closed(100), 22);
}

TEST_F(TickMeter, APackageStartedWhileTheMeterClosesKeepsItsMeter) {
    // The hook runs while the window is being destroyed, imitating a new package that arrives
    // during the close.
    gauge.on_destroy([] { misc_set_expected(2000, 0); });
    misc_set_expected(1000, 0);
    misc_tick_once();
    misc_add_received(1000);
    misc_tick_once();
    misc_transfer_done();
    EXPECT_EQ(ticks_until_closed(10), 2);
    gauge.on_destroy(nullptr);
    // Closing must not zero counters set during the destroy, so the new package keeps its 2000 and
    // reopens the meter on the next tick.
    EXPECT_EQ(cfg->expected_bytes.load(), 2000);
    misc_tick_once();
    EXPECT_TRUE(misc_meter_is_open());
}

TEST_F(TickMeter, WithoutALibraryOrAWindowTheMeterRunsBlindAndStillCloses) {
    FakeGauge partial{c, KVE_FAKE_GAUGE_NOLEVEL, "libfakenolevel.so"};
    ASSERT_TRUE(partial.ok());
    struct { const char* name; std::string library; bool no_window; const char* logged; } cases[] = {
        {"entry missing", partial.path_text(), false, "Unable to load the agent tools DLL"},
        {"no library", "C:\\lib\\libnothere.so", false, "Unable to load the agent tools DLL"},
        {"no window", gauge.path_text(), true, "Unable to create meter dialog"},
    };
    for (auto& k : cases) {
        TOOLS_set_library(k.library);
        gauge.no_window(k.no_window);
        misc_tick_reset();
        misc_set_expected(1000, 0);
        misc_add_received(10);
        // With no usable library or window, the quiet-tick rule still closes on tick 23 and clears
        // the counters.
        EXPECT_EQ(ticks_until_closed(100), 23) << k.name;
        EXPECT_EQ(cfg->expected_bytes.load(), 0) << k.name;
        std::string log = take_log();
        EXPECT_NE(log.find(k.logged), std::string::npos) << k.name << "\n" << log;
    }
    gauge.no_window(false);
    // The library missing an entry point is rejected before any call reaches it.
    EXPECT_EQ(partial.calls(), "");
    // Asked for a window that never came: nothing but the request.
    EXPECT_EQ(gauge.calls(), std::string("create ") + TITLE + "\n");
    EXPECT_TRUE(partial.release_and_check_unloaded());
}

TEST_F(TickMeter, PeriodicUpdateRules) {
    // Interval 5 is 150 ticks; the check comes before the count goes up.
    struct {
        const char* name;
        int auto_update, always, interval, ticks;
        std::vector<int> results;
        int calls, updated_once, failures_logged;
    } cases[] = {
        {"first at tick 151", 1, 0, 5, 151, {0}, 1, 1, 0},
        {"not yet at 150", 1, 0, 5, 150, {0}, 0, 0, 0},
        {"once only", 1, 0, 5, 451, {0}, 1, 1, 0},
        {"every interval", 1, 1, 5, 451, {0}, 3, 0, 0},
        {"failures retried", 1, 0, 5, 451, {-2, -1, 0}, 3, 1, 2},
        {"off", 0, 0, 5, 451, {0}, 0, 0, 0},
        {"4000 minutes", 1, 0, 4000, 4000 * 30 + 1, {0}, 1, 1, 0},
    };
    for (auto& k : cases) {
        misc_tick_reset();
        g_update_calls = 0;
        g_update_results = k.results;
        cfg->AutoUpdateIP = uint8_t(k.auto_update);
        cfg->AlwaysUpdate = uint8_t(k.always);
        cfg->UpdateIPInterval = k.interval;
        cfg->updated_once = 0;
        for (int i = 0; i < k.ticks; ++i) misc_tick_once();
        EXPECT_EQ(g_update_calls.load(), k.calls) << k.name;
        EXPECT_EQ(cfg->updated_once.load(), k.updated_once) << k.name;
        std::string log = take_log();
        int logged = 0;
        // Advancing at past each match counts every occurrence of the failure message.
        for (size_t at = 0; (at = log.find("Unable to update remote server.", at)) != std::string::npos; ++at) ++logged;
        EXPECT_EQ(logged, k.failures_logged) << k.name;
    }
    // Turned off so later tests' ticks never call an update routine.
    cfg->AutoUpdateIP = 0;
}

TEST_F(TickMeter, TickPeriodComesFromTheEnvironment) {
    // Only a positive whole number in range is taken. Unset, empty, zero, negative, non-numeric,
    // trailing junk or too large values all fall back to 2000 ms.
    struct { const char* value; int ms; } cases[] = {
        {nullptr, 2000}, {"50", 50}, {"1", 1}, {"0", 2000}, {"-5", 2000}, {"abc", 2000}, {"12x", 2000},
        {"99999999", 2000}, {"", 2000},
    };
    for (auto& k : cases) {
        ScopedEnv env("KVE_TICK_MS", k.value);
        EXPECT_EQ(misc_tick_period_ms(), k.ms) << (k.value ? k.value : "(unset)");
    }
}

TEST_F(TickMeter, TheThreadTicksAndTakesItsWindowWithItWhenStopped) {
    ScopedEnv period("KVE_TICK_MS", "5");
    misc_set_expected(1000, 0);
    misc_add_received(420);
    ASSERT_EQ(misc_tick_start(), 0);
    EXPECT_EQ(misc_tick_start(), 0);  // only one thread
    std::string seen;
    // 420 of 1000 gives level 42, so seeing it proves the thread itself ticked the meter.
    ASSERT_TRUE(eventually([&] {
        seen += gauge.calls();
        return seen.find("level 42\n") != std::string::npos;
    })) << seen;
    EXPECT_EQ(misc_tick_stop(), 0);
    seen += gauge.calls();
    // Stopping the thread also closes the window it opened.
    EXPECT_TRUE(seen.ends_with("destroy\n")) << seen;
    EXPECT_EQ(misc_tick_stop(), 0);  // stopping again does nothing
}

// An address update that waits on its connection until the stop cuts it.
int hanging_update() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    // The connection wraps one end of the pair, and the other end is never written, so the recv
    // only ends when that connection is cut.
    connection_record* conn = sock_new_conn(sv[0]);
    // Counted after the connection exists, so a nonzero count tells the test the update is blocked
    // on it.
    ++g_update_calls;
    char byte;
    ssize_t n;
    // Retries through EAGAIN by polling and through EINTR. It leaves on data, end of stream or any
    // other error.
    do {
        n = ::recv(conn->wire.socket, &byte, 1, 0);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{conn->wire.socket, POLLIN, 0};
            ::poll(&p, 1, -1);
        }
    } while (n < 0 && (errno == EAGAIN || errno == EINTR));
    sock_release_nolinger(conn);
    ::close(sv[1]);
    return -2;
}

TEST_F(TickMeter, StopCutsAnUpdateInFlight) {
    ScopedEnv period("KVE_TICK_MS", "5");
    misc_tick_set_update_routine(hanging_update);
    cfg->AutoUpdateIP = 1;
    // Interval 0 makes the update due on the first tick.
    cfg->UpdateIPInterval = 0;  // due at once
    cfg->updated_once = 0;
    ASSERT_EQ(misc_tick_start(), 0);
    ASSERT_TRUE(eventually([] { return g_update_calls.load() > 0; }));
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(misc_tick_stop(), 0);
    // Stop has to cut the blocked connection rather than wait on the recv, which never returns by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(14));
    cfg->AutoUpdateIP = 0;
}

}  // namespace
