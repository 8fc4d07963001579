// Windows and window classes, in-process: a window is a number with a window
// procedure behind it, to which messages are sent (a direct call) or posted
// (through the process's message queue, message.h). Nothing is drawn: showing
// and updating a window only records that it is visible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

using HWND = uint32_t;
using HINSTANCE = uint32_t;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;
using WNDPROC = LRESULT (*)(HWND, uint32_t, WPARAM, LPARAM);

// Win32 errors of the window services.
inline constexpr uint32_t ERR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr uint32_t ERR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr uint32_t ERR_CLASS_ALREADY_EXISTS = 1410;

// The stock resources a class may name (Win32's numbers).
inline constexpr uint32_t IDI_APPLICATION = 32512;
inline constexpr uint32_t IDC_ARROW = 32512;
inline constexpr uint32_t WHITE_BRUSH = 0;

inline constexpr int CW_USEDEFAULT = int(0x80000000u);
inline constexpr uint32_t WS_OVERLAPPED = 0;
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWMINNOACTIVE = 7;

struct WndClass {
    uint32_t style = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = 0;
    uint32_t icon = 0;
    uint32_t cursor = 0;
    uint32_t background = 0;
    std::string menu_name;
    std::string class_name;
};

// The instance of the running program (what WinMain receives).
HINSTANCE process_instance();

// Registers a class under its name (any case) and instance. false with the
// last error 1410 when that name is taken for the instance, 87 when the class
// has no name or procedure.
bool register_class(const WndClass& wc);
bool unregister_class(std::string_view class_name, HINSTANCE instance);

// Creates a window of a class registered for instance; 0 with the last error
// 1407 when there is none.
HWND create_window(std::string_view class_name, std::string_view title, uint32_t style, int x, int y,
                   int width, int height, HWND parent, HINSTANCE instance);
// Sends WM_DESTROY to the window, then removes it with its timers.
bool destroy_window(HWND hwnd);
bool is_window(HWND hwnd);
// Returns whether the window was visible before.
bool show_window(HWND hwnd, int cmd);
bool update_window(HWND hwnd);

// The first top-level window of the class (any case), and with the title when
// one is given. The desktop's own windows (Program Manager) are started on
// demand when nobody else has one of their class. 0 when there is none.
HWND find_window(std::string_view class_name, const std::string* title = nullptr);

// What a window does with a message it does not handle itself: nothing.
LRESULT def_window_proc(HWND hwnd, uint32_t msg, WPARAM wparam, LPARAM lparam);

}  // namespace plat
