// The in-process window services: windows and classes, the message queue,
// timers, global atoms and global memory handles.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/atom.h"
#include "platform/error.h"
#include "platform/global_memory.h"
#include "platform/message.h"
#include "platform/timer.h"
#include "platform/window.h"

using namespace plat;

namespace {

// The message each call of the recording procedure received, in order; the windows of all tests
// share it, so each test clears it before the calls it checks.
std::vector<MSG> g_seen;

LRESULT recording_proc(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
    g_seen.push_back(MSG{hwnd, msg, w, l});
    // The result is the message number plus one, so a test can tell it came from this procedure:
    // 0x1234 yields 0x1235.
    return LRESULT(msg) + 1;
}

// A window of a fresh class for each test.
HWND make_window(const char* class_name, HINSTANCE instance) {
    WndClass wc;
    wc.proc = recording_proc;
    wc.instance = instance;
    wc.class_name = class_name;
    // Class names are global to the process, so each test passes a name no other test uses.
    EXPECT_TRUE(register_class(wc));
    return create_window(class_name, "title", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, 0, instance);
}

// Runs the message loop until the quit message.
void run_loop() {
    MSG m;
    while (get_message(m)) dispatch_message(m);
}

}  // namespace

TEST(Windows, ClassesWindowsAndSentMessages) {
    HWND w = make_window("KveTestA", 1);
    ASSERT_NE(w, 0u);
    WndClass dup;
    dup.proc = recording_proc;
    dup.instance = 1;
    dup.class_name = "kvetesta";
    EXPECT_FALSE(register_class(dup));  // names ignore case
    EXPECT_EQ(last_error(), ERR_CLASS_ALREADY_EXISTS);
    // Instance 2 registered no class of this name, so creation fails although the name exists for
    // instance 1.
    EXPECT_EQ(create_window("KveTestA", "", 0, 0, 0, 0, 0, 0, 2), 0u);  // another instance's class
    EXPECT_EQ(last_error(), ERR_CANNOT_FIND_WND_CLASS);

    EXPECT_EQ(find_window("KVETESTA"), w);
    std::string title = "other";
    // The title argument narrows the search: the window's title is "title", so "other" finds
    // nothing.
    EXPECT_EQ(find_window("KveTestA", &title), 0u);

    g_seen.clear();
    // send_message calls the procedure at once, without the queue, so g_seen holds the entry
    // before any get_message.
    EXPECT_EQ(send_message(w, 0x1234, 5, 6), 0x1235);  // a direct call
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].wparam, 5u);

    ASSERT_TRUE(destroy_window(w));
    // Destroying the window sends WM_DESTROY to its procedure before the handle goes invalid.
    EXPECT_EQ(g_seen.back().message, WM_DESTROY);
    EXPECT_FALSE(is_window(w));
    EXPECT_FALSE(post_message(w, WM_USER, 0, 0));
    EXPECT_EQ(last_error(), ERR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(find_window("KveTestA"), 0u);
}

TEST(Windows, PostedMessagesComeBeforeQuitAndTimers) {
    HWND w = make_window("KveTestB", 1);
    g_seen.clear();
    // Timer 7, due every millisecond.
    ASSERT_NE(set_timer(w, 7, 1), 0u);
    // Let the timer fall due: it still comes after the posted messages.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    post_message(w, WM_USER, 1, 0);
    post_message(w, WM_USER, 2, 0);
    MSG m;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(get_message(m), 1);
        dispatch_message(m);
    }
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].wparam, 1u);
    EXPECT_EQ(g_seen[1].wparam, 2u);
    EXPECT_EQ(g_seen[2].message, WM_TIMER);
    EXPECT_EQ(g_seen[2].wparam, 7u);

    // The quit message waits for the posted ones; a killed timer is silent.
    EXPECT_TRUE(kill_timer(w, 7));
    EXPECT_FALSE(kill_timer(w, 7));
    post_message(w, WM_USER, 3, 0);
    post_quit_message(4);
    g_seen.clear();
    // The message posted before the quit comes first and is dispatched.
    ASSERT_EQ(get_message(m), 1);
    dispatch_message(m);
    // get_message returns 0 for WM_QUIT, and the exit code 4 arrives in wparam.
    ASSERT_EQ(get_message(m), 0);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wparam, 4u);
    EXPECT_EQ(g_seen.size(), 1u);
    destroy_window(w);
}

TEST(Windows, LoopWakesForAPostFromAnotherThreadAndForATimer) {
    HWND w = make_window("KveTestC", 1);
    g_seen.clear();
    // The delay lets run_loop block in get_message first, so the post has to wake it.
    std::thread poster([w] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        post_message(w, WM_USER, 9, 0);
        post_quit_message(0);
    });
    run_loop();
    poster.join();
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].wparam, 9u);

    // A timer set from another thread wakes a loop that had nothing to wait for.
    g_seen.clear();
    // When get_message starts, the queue is empty and the window has no timer; the timer set by
    // the other thread (id 1, 5 ms) has to wake it.
    std::thread setter([w] { set_timer(w, 1, 5); });
    MSG m;
    ASSERT_EQ(get_message(m), 1);
    setter.join();
    EXPECT_EQ(m.message, WM_TIMER);
    destroy_window(w);  // takes its timers with it
    EXPECT_FALSE(kill_timer(w, 1));
}

TEST(Atoms, NamesIgnoreCaseAndCountReferences) {
    ATOM a = global_add_atom("KveTopic");
    // Global string atoms lie at 0xC000 and above.
    ASSERT_GE(a, 0xC000);
    EXPECT_EQ(global_add_atom("KVETOPIC"), a);
    EXPECT_EQ(global_find_atom("kvetopic"), a);
    EXPECT_EQ(global_get_atom_name(a), "KveTopic");
    // Deleting returns 0 on success and the atom itself on failure; two adds made two references,
    // so the name survives one delete.
    EXPECT_EQ(global_delete_atom(a), 0);
    EXPECT_EQ(global_get_atom_name(a), "KveTopic");  // one reference left
    EXPECT_EQ(global_delete_atom(a), 0);
    EXPECT_EQ(global_get_atom_name(a), std::nullopt);
    EXPECT_EQ(global_delete_atom(a), a);
    // An empty name and a name of 256 characters are both refused with 0.
    EXPECT_EQ(global_add_atom(""), 0);
    EXPECT_EQ(global_add_atom(std::string(256, 'x')), 0);
}

TEST(GlobalMemory, BlocksByHandle) {
    // 16 bytes, zeroed at allocation.
    HGLOBAL h = global_alloc(GMEM_MOVEABLE | GMEM_DDESHARE | GMEM_ZEROINIT, 16);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(global_size(h), 16u);
    auto* p = static_cast<unsigned char*>(global_lock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[15], 0);
    EXPECT_TRUE(global_unlock(h));
    // The one lock is already undone, so a second unlock fails.
    EXPECT_FALSE(global_unlock(h));
    // global_free returns 0 on success and the handle itself when it fails.
    EXPECT_EQ(global_free(h), 0u);
    EXPECT_EQ(global_lock(h), nullptr);
    EXPECT_EQ(last_error(), ERR_INVALID_HANDLE);
    EXPECT_EQ(global_free(h), h);
    EXPECT_EQ(global_alloc(0, 0), 0u);
}
