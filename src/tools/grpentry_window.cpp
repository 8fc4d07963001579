/*
 * Runs grpentry's hidden window as a chain of timer and message steps that all share the global
 * grp state. A tick timer polls the user store until a logon is seen or the wait gives up. A logon
 * posts GRP_WM_LOGGED_ON, then GRP_WM_START, which sends a DDE initiate to Program Manager. Its
 * acknowledgement brings a posted execute carrying the command block, and the execute's
 * acknowledgement brings a terminate. The step timer bounds each wait for an answer, and every
 * failure writes the error file before posting WM_DESTROY, which ends the message loop.
 */
#include "grpentry_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/atom.h"
#include "platform/dde.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/message.h"
#include "platform/timer.h"
#include "regargs.h"

using namespace plat;

// main fills message, error_dir, tick_ms and dde_block before the window is made, and the window
// procedure reads them.
GrpState grp;

namespace {

constexpr const char* kClassName = "ProgManWClass";
constexpr const char* kService = "PROGMAN";

// Both callers check error_dir first, so the optional is never read empty.
std::string error_file_path() { return *grp.error_dir + "/grpentry.err"; }

// Ends the program: the message loop stops at WM_DESTROY.
void grp_end(HWND hwnd) { post_message(hwnd, WM_DESTROY, 0, 0); }

void grp_start_conversation(HWND hwnd) {
    HWND progman = find_window(kService);
    // Clearing initiating keeps a stray ack from being taken as the initiate's answer.
    if (!progman) {
        grp.initiating = false;
        grp_write_error_file();
        grp_end(hwnd);
        return;
    }
    grp.initiating = true;
    ATOM app = global_add_atom(kService);
    // Application and topic are both "PROGMAN"; the atoms can be deleted once send_message
    // returns, since the answer comes during the send.
    ATOM topic = global_add_atom(kService);
    // The bound on this step runs from here; the answer comes while the
    // initiate is being sent and starts the next step's bound.
    set_timer(hwnd, GRP_STEP_TIMER, grp.step_ms);
    send_message(progman, WM_DDE_INITIATE, hwnd, pack_dde_lparam(app, topic));
    global_delete_atom(app);
    global_delete_atom(topic);
}

// The first ack after the initiate names the server; the step timer is set again so the execute
// gets a bound of its own (60000 ms by default).
void grp_on_ack(HWND hwnd, HWND from, LPARAM lparam) {
    if (grp.initiating) {
        grp.initiating = false;
        grp.server = from;
        set_timer(hwnd, GRP_STEP_TIMER, grp.step_ms);
        // A failed post never handed the block over, so it is freed here.
        if (!post_message(grp.server, WM_DDE_EXECUTE, hwnd, LPARAM(grp.dde_block))) {
            grp_write_error_file();
            global_free(grp.dde_block);
            grp.dde_block = 0;
            grp_end(hwnd);
        }
        return;
    }
    // A second ack, or one from another window, is ignored.
    if (from != grp.server || grp.executed) return;  // not the answer to our execute
    grp.executed = true;
    // The ack's high part carries the block back, and this side frees it.
    global_free(HGLOBAL(dde_high(lparam)));
    grp.dde_block = 0;
    // DDE_FACK clear means Program Manager did not carry out the command.
    if (!(dde_low(lparam) & DDE_FACK)) grp_write_error_file();
    set_timer(hwnd, GRP_STEP_TIMER, grp.step_ms);
    // Otherwise the server's WM_DDE_TERMINATE, or the step timer, ends the program.
    if (!post_message(grp.server, WM_DDE_TERMINATE, hwnd, 0)) grp_end(hwnd);
}

void grp_on_tick(HWND hwnd) {
    grp_check_logon();
    int result = grp_logon_tick();
    // A logon wins over the give-up count: grp_logon_tick returns 1 whenever logged_on is set.
    if (result == 1) {
        kill_timer(hwnd, GRP_TICK_TIMER);
        post_message(hwnd, GRP_WM_LOGGED_ON, 0, 0);
        return;
    }
    // Without -a, the first tick that finds nobody logged on fails at once.
    if (result == 0 && !grp.wait_logon) {
        grp_write_error_file();
        result = -99;
    } else if (result == -99) {
        grp_write_error_file();  // -a waited in vain
    }
    if (result == -99) {
        kill_timer(hwnd, GRP_TICK_TIMER);
        grp_end(hwnd);
    }
}

}  // namespace

bool grp_register_class(HINSTANCE instance) {
    WndClass wc;
    wc.style = 0;
    wc.proc = grp_wndproc;
    wc.instance = instance;
    wc.icon = IDI_APPLICATION;
    wc.cursor = IDC_ARROW;
    wc.background = WHITE_BRUSH;
    wc.menu_name = "ProgManMenu";
    wc.class_name = kClassName;
    return register_class(wc);
}

HWND grp_create_window(HINSTANCE instance, int show) {
    grp.instance = instance;
    HWND hwnd = create_window(kClassName, "Program Manager DDE Interface", WS_OVERLAPPED, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, instance);
    if (!hwnd) return 0;
    // Deleted only once the window exists, and before main may write a refusal.
    grp_delete_error_file();
    set_timer(hwnd, GRP_TICK_TIMER, grp.tick_ms);
    show_window(hwnd, show);
    update_window(hwnd);
    return hwnd;
}

LRESULT grp_wndproc(HWND hwnd, uint32_t msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_TIMER:
        if (wparam == GRP_TICK_TIMER) {
            grp_on_tick(hwnd);
        } else if (wparam == GRP_STEP_TIMER) {
            // Program Manager fell silent. Before the execute was answered the
            // command may not have been carried out; after it, only the
            // farewell is missing.
            kill_timer(hwnd, GRP_STEP_TIMER);
            if (!grp.executed) grp_write_error_file();
            grp_end(hwnd);
        }
        return 0;
    case GRP_WM_LOGGED_ON:
        post_message(hwnd, GRP_WM_START, 0, 0);
        return 0;
    case GRP_WM_START:
        grp_start_conversation(hwnd);
        return 0;
    case WM_DDE_ACK:
        grp_on_ack(hwnd, HWND(wparam), lparam);
        return 0;
    case WM_DDE_TERMINATE:
        if (HWND(wparam) == grp.server) {
            kill_timer(hwnd, GRP_STEP_TIMER);
            grp_end(hwnd);
        }
        return 0;
    case WM_DESTROY:
        kill_timer(hwnd, GRP_TICK_TIMER);
        kill_timer(hwnd, GRP_STEP_TIMER);
        post_quit_message(0);
        return 0;
    default:
        return def_window_proc(hwnd, msg, wparam, lparam);
    }
}

uint32_t grp_count_subkeys(reg_key key) {
    uint32_t count = 0;
    std::string name;
    while (reg_enum_key(key, count, name) == ERR_SUCCESS) ++count;
    return count;
}

void grp_check_logon() {
    reg_key users;
    uint32_t rc = reg_open_key(HKEY_USERS, "", users);
    uint32_t count = 0;
    if (rc != ERR_SUCCESS) {
        reg_print_open_error(rc, 168);
    } else {
        count = grp_count_subkeys(users);
        reg_close_key(users);
    }
    std::fflush(stdout);
    // ".DEFAULT" plus at least one user: a store holding only ".DEFAULT" counts 1, which is not a
    // logon.
    grp.logged_on = count >= 2;
}

int grp_logon_tick() {
    int result;
    // tick_count runs up to 10000, and the tick that finds it there returns -99 and resets the
    // count.
    if (grp.tick_count >= GRP_GIVE_UP_TICKS) {
        grp.tick_count = 0;
        result = -99;
    } else {
        ++grp.tick_count;
        result = 0;
    }
    return grp.logged_on ? 1 : result;
}

void grp_write_error_file() {
    if (!grp.error_dir) return;
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_TRUNC drops the text of an earlier
    // run.
    int fd = ::open(error_file_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = "ERROR: grpentry\n" + grp.message;
    file_write_all(fd, text.data(), text.size());
    ::close(fd);
}

void grp_delete_error_file() {
    if (grp.error_dir) ::unlink(error_file_path().c_str());
}

std::optional<std::string> grp_module_dir() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // n equal to the buffer size may be a cut path, so no folder is given and no error file is
    // written.
    if (n <= 0 || std::size_t(n) >= buf.size()) return std::nullopt;
    buf.resize(std::size_t(n));
    std::size_t slash = buf.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return buf.substr(0, slash);
}
