// The progress meter for real: the tick thread, the progress-bar library
// loaded by name from beside the program, and a private X server. The
// counters are driven as a package arrival drives them; the test reads the
// window back over its own connection.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include "agent/base/config.h"
#include "agent/base/progress.h"
#include "agent/base/state.h"
#include "agent/services/tick.h"
#include "test_env.h"
#include "x_viewer.h"
#include "xvfb.h"

using namespace kvetest;

namespace {

constexpr char TITLE[] = "Installing Qvarno/Pellaro File Package";
constexpr uint32_t HIGHLIGHT = 0x000080;

// Lit blocks of a 30-block bar at the window's own size; -1 when the window
// cannot be read.
int lit_blocks(const XViewer& v, unsigned long w) {
    XImageRGB img = v.read(w);
    if (img.w != 325 || img.h != 120) return -1;
    int lit = 0;
    for (int i = 0; i < 30; ++i) lit += img.at(28 + 9 * i, 44) == HIGHLIGHT;
    return lit;
}

TEST(MeterWindow, OpensFollowsTheBytesAndClosesAfterCompletion) {
    Xvfb server;
    ASSERT_TRUE(server.ok());
    // The window vanishes while the test may be reading it: such errors are
    // expected, and the library passes them on to the handler it found.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    TempDrive c('C');
    ASSERT_NE(agent_state_create(), nullptr);
    config_record* cfg = config_get();
    ScopedEnv period("KVE_TICK_MS", "10");
    misc_tick_reset();
    misc_reset_received();
    misc_reset_expected();
    ASSERT_EQ(misc_tick_start(), 0);
    XViewer v;
    ASSERT_TRUE(v.ok());

    // The block header announces the size; the bytes then come in pieces.
    misc_set_expected(1000, 0);
    unsigned long w = 0;
    ASSERT_TRUE(eventually([&] { return (w = v.find_named(TITLE)) != 0; }));
    EXPECT_TRUE(eventually([&] { return lit_blocks(v, w) == 0; }));
    for (int i = 0; i < 5; ++i) misc_add_received(100);
    EXPECT_TRUE(eventually([&] { return lit_blocks(v, w) == 14; }));  // 50%
    misc_add_received(200);
    EXPECT_TRUE(eventually([&] { return lit_blocks(v, w) == 20; }));  // 70%
    misc_add_received(300);
    EXPECT_TRUE(eventually([&] { return lit_blocks(v, w) == 30; }));  // full
    EXPECT_TRUE(v.exists(w));

    misc_transfer_done();
    EXPECT_TRUE(eventually([&] { return !v.exists(w); }));
    EXPECT_TRUE(eventually([&] { return cfg->expected_bytes.load() == 0; }));
    EXPECT_EQ(misc_tick_stop(), 0);
    XSetErrorHandler(previous);
    agent_state_destroy();
}

}  // namespace
