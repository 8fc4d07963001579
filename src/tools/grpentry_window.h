// grpentry's hidden window: it waits on a timer until a user is logged on,
// then holds one DDE conversation with Program Manager that carries the
// command text, and reports trouble only in the error file "grpentry.err"
// beside the program. Kept apart from the program's start so that the
// conversation can be held in-process with any server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/global_memory.h"
#include "platform/message.h"
#include "platform/registry.h"
#include "platform/window.h"

inline constexpr uintptr_t GRP_TICK_TIMER = 1;  // the logon wait
inline constexpr uintptr_t GRP_STEP_TIMER = 2;  // the bound on each conversation step
inline constexpr uint32_t GRP_DEFAULT_TICK_MS = 10000;
inline constexpr uint32_t GRP_DEFAULT_STEP_MS = 60000;
inline constexpr int GRP_GIVE_UP_TICKS = 10000;  // -a gives up at the tick after this many
inline constexpr uint32_t GRP_WM_START = plat::WM_USER;          // start the conversation
inline constexpr uint32_t GRP_WM_LOGGED_ON = plat::WM_USER + 1;  // the logon wait is over

// The process-wide state of the program.
struct GrpState {
    bool wait_logon = false;      // -a: wait for a user instead of failing at the first tick
    std::string message;          // the -m text, written whole into the error file
    plat::HGLOBAL dde_block = 0;  // the command text, handed to Program Manager
    bool initiating = false;      // the initiate is being answered
    plat::HWND server = 0;        // Program Manager's window in the conversation
    bool executed = false;        // the execute was acknowledged
    bool logged_on = false;
    int tick_count = 0;
    plat::HINSTANCE instance = 0;
    uint32_t tick_ms = GRP_DEFAULT_TICK_MS;
    uint32_t step_ms = GRP_DEFAULT_STEP_MS;
    std::optional<std::string> error_dir;  // the folder of the error file; none: no error file
};
extern GrpState grp;

// Class "ProgManWClass"; false when it cannot be registered.
bool grp_register_class(plat::HINSTANCE instance);
// The hidden window: deletes the error file of an earlier run and starts the
// logon wait. 0 when the window cannot be made.
plat::HWND grp_create_window(plat::HINSTANCE instance, int show);
plat::LRESULT grp_wndproc(plat::HWND hwnd, uint32_t msg, plat::WPARAM wparam, plat::LPARAM lparam);

// Sets grp.logged_on: HKEY_USERS holds ".DEFAULT" and at least one user.
// A store that cannot be opened says so on standard output and counts as
// nobody.
void grp_check_logon();
uint32_t grp_count_subkeys(plat::reg_key key);
// 1 when logged on; else 0, or -99 when the wait is over.
int grp_logon_tick();

// "ERROR: grpentry\n" and the -m text, in "grpentry.err" in grp.error_dir.
void grp_write_error_file();
void grp_delete_error_file();
// The folder of the running program; nullopt when it cannot be known.
std::optional<std::string> grp_module_dir();
