// grpentry's side of the DDE conversation, held in-process with fake
// Program Managers that fall silent or refuse, and a short bound on each step.
#include <gtest/gtest.h>

#include <filesystem>

#include "grpentry_window.h"
#include "logon_support.h"
#include "platform/dde.h"
#include "platform/message.h"
#include "platform/timer.h"
#include "test_env.h"

using namespace plat;
using namespace kvetest;
namespace fs = std::filesystem;

namespace {

enum class Fake { Silent, AnswersOnlyInitiate, Refuses, NoFarewell, Polite };
Fake g_fake;
HWND g_fake_window;

LRESULT fake_progman(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
    HWND client = HWND(w);
    switch (msg) {
    case WM_DDE_INITIATE:
        if (g_fake != Fake::Silent) send_message(client, WM_DDE_ACK, hwnd, l);
        break;
    case WM_DDE_EXECUTE:
        if (g_fake == Fake::Silent || g_fake == Fake::AnswersOnlyInitiate) break;
        post_message(client, WM_DDE_ACK, hwnd, pack_dde_lparam(g_fake == Fake::Refuses ? 0 : DDE_FACK, HGLOBAL(l)));
        break;
    case WM_DDE_TERMINATE:
        if (g_fake != Fake::NoFarewell) post_message(client, WM_DDE_TERMINATE, hwnd, 0);
        break;
    }
    return 0;
}

struct Conversation : ::testing::Test {
    std::string dir = make_temp_dir("conv");
    ScopedEnv reg{"KVE_REGISTRY", (dir + "/r.db").c_str()};
    ScopedEnv utmp{"KVE_UTMP", (dir + "/utmp").c_str()};
    // Only the fakes answer to "PROGMAN": our own Program Manager cannot start.
    ScopedEnv menu{"KVE_PROGMAN_DIR", "/dev/null/menu"};
    HWND grp_window = 0;

    void SetUp() override {
        ensure_default_user_key();
        log_on_user("alice");
        static HINSTANCE next_instance = 0x1000;
        HINSTANCE instance = ++next_instance;
        WndClass wc;
        wc.proc = fake_progman;
        wc.instance = instance;
        wc.class_name = "PROGMAN";
        ASSERT_TRUE(register_class(wc));
        g_fake_window = create_window("PROGMAN", "Program Manager", 0, 0, 0, 0, 0, 0, instance);
        grp = GrpState{};
        grp.error_dir = dir;
        grp.tick_ms = 1;
        grp.step_ms = 50;
        grp.message = "menu";
        grp.dde_block = global_alloc(GMEM_MOVEABLE | GMEM_DDESHARE | GMEM_ZEROINIT, 1024);
        ASSERT_TRUE(grp_register_class(instance));
        grp_window = grp_create_window(instance, SW_SHOWMINNOACTIVE);
        ASSERT_NE(grp_window, 0u);
    }
    void TearDown() override {
        destroy_window(g_fake_window);
        destroy_window(grp_window);  // its WM_DESTROY asks for one more quit
        MSG m;
        while (get_message(m)) dispatch_message(m);
        if (grp.dde_block) global_free(grp.dde_block);
    }
    // Runs grpentry's message loop to its end.
    void run_loop() {
        MSG m;
        while (get_message(m)) dispatch_message(m);
    }
    std::optional<std::string> error_file() {
        if (!fs::exists(dir + "/grpentry.err")) return std::nullopt;
        return read_file(dir + "/grpentry.err");
    }
};

}  // namespace

TEST_F(Conversation, SilenceOrRefusalBeforeTheAnswerToTheExecuteIsAFailure) {
    struct Case {
        Fake fake;
        bool fails;
    } cases[] = {
        {Fake::Silent, true},               // no answer to the initiate
        {Fake::AnswersOnlyInitiate, true},  // no answer to the execute
        {Fake::Refuses, true},              // a negative acknowledgement
        {Fake::NoFarewell, false},          // only the farewell is missing
        {Fake::Polite, false},
    };
    for (const auto& tc : cases) {
        g_fake = tc.fake;
        write_file(dir + "/grpentry.err", "stale");
        grp_delete_error_file();
        grp.executed = false;
        grp.initiating = false;
        grp.server = 0;
        set_timer(grp_window, GRP_TICK_TIMER, grp.tick_ms);
        run_loop();
        EXPECT_EQ(error_file(), tc.fails ? std::optional<std::string>("ERROR: grpentry\nmenu") : std::nullopt)
            << int(tc.fake);
        // An acknowledged execute hands the block back, and it is freed.
        EXPECT_EQ(grp.executed, !tc.fails || tc.fake == Fake::Refuses) << int(tc.fake);
        EXPECT_EQ(grp.dde_block == 0, grp.executed) << int(tc.fake);
        if (!grp.dde_block) grp.dde_block = global_alloc(GMEM_MOVEABLE | GMEM_DDESHARE | GMEM_ZEROINIT, 1024);
    }
}
