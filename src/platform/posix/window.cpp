/*
 * Keeps windows and window classes in process-wide maps under one mutex, with no display behind
 * them: a window is only a record of class, title, procedure, parent and a visibility flag.
 * register_class keys classes by lower-cased name and instance, and create_window copies the
 * class's procedure into the window. destroy_window sends WM_DESTROY to the procedure, drops the
 * window's timers and then erases it. find_window searches top-level windows first, then falls
 * back to a desktop window.
 */
#include "platform/window.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/message.h"
#include "window_internal.h"

namespace plat {

namespace {

struct Window {
    std::string lclass;  // class name, lower case
    std::string title;
    WNDPROC proc = nullptr;
    HWND parent = 0;
    bool visible = false;
};

std::mutex g_mu;
std::map<std::pair<std::string, HINSTANCE>, WndClass> g_classes;  // (lower-case name, instance)
std::map<HWND, Window> g_windows;  // in order of creation
HWND g_next = 0x10;

}  // namespace

HINSTANCE process_instance() { return 0x400000; }

bool register_class(const WndClass& wc) {
    if (wc.class_name.empty() || !wc.proc) {
        set_last_error(ERR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard lock(g_mu);
    // Names that differ only in ASCII case collide, while the same name under another instance is
    // a separate class.
    auto [it, added] = g_classes.emplace(std::pair(ascii_lower(wc.class_name), wc.instance), wc);
    if (!added) {
        set_last_error(ERR_CLASS_ALREADY_EXISTS);
        return false;
    }
    return true;
}

bool unregister_class(std::string_view class_name, HINSTANCE instance) {
    std::lock_guard lock(g_mu);
    return g_classes.erase(std::pair(ascii_lower(class_name), instance)) != 0;
}

// Style, position and size are accepted and ignored.
HWND create_window(std::string_view class_name, std::string_view title, uint32_t, int, int, int, int,
                   HWND parent, HINSTANCE instance) {
    std::lock_guard lock(g_mu);
    auto c = g_classes.find(std::pair(ascii_lower(class_name), instance));
    if (c == g_classes.end()) {
        set_last_error(ERR_CANNOT_FIND_WND_CLASS);
        return 0;
    }
    if (parent && !g_windows.count(parent)) {
        set_last_error(ERR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Window numbers are even and never reused, so a message posted to a
    // window that is gone can never reach a newer one.
    HWND h = g_next;
    g_next += 2;
    g_windows.emplace(h, Window{c->first.first, std::string(title), c->second.proc, parent, false});
    return h;
}

bool destroy_window(HWND hwnd) {
    // window_proc takes and releases the lock, so the procedure runs unlocked and may call other
    // functions here without blocking on the non-recursive mutex.
    WNDPROC proc = detail::window_proc(hwnd);
    if (!proc) {
        set_last_error(ERR_INVALID_WINDOW_HANDLE);
        return false;
    }
    proc(hwnd, WM_DESTROY, 0, 0);
    detail::kill_window_timers(hwnd);
    std::lock_guard lock(g_mu);
    g_windows.erase(hwnd);
    return true;
}

bool is_window(HWND hwnd) {
    std::lock_guard lock(g_mu);
    return g_windows.count(hwnd) != 0;
}

bool show_window(HWND hwnd, int cmd) {
    std::lock_guard lock(g_mu);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) return false;
    bool was = it->second.visible;
    // Any command but SW_HIDE shows the window; the result is whether it was visible before.
    it->second.visible = cmd != SW_HIDE;
    return was;
}

// There is nothing to paint: this succeeds exactly when hwnd is a window.
bool update_window(HWND hwnd) { return is_window(hwnd); }

HWND find_window(std::string_view class_name, const std::string* title) {
    std::string lc = ascii_lower(class_name);
    {
        std::lock_guard lock(g_mu);
        for (const auto& [h, w] : g_windows)
            if (w.parent == 0 && w.lclass == lc && (!title || w.title == *title)) return h;
    }
    // Called without the lock held; a desktop window it returns must still match the title when
    // one is given.
    HWND h = detail::desktop_window(class_name);
    if (h && title) {
        std::lock_guard lock(g_mu);
        auto it = g_windows.find(h);
        if (it == g_windows.end() || it->second.title != *title) return 0;
    }
    return h;
}

// Every message handed on here yields 0.
LRESULT def_window_proc(HWND, uint32_t, WPARAM, LPARAM) { return 0; }

namespace detail {

WNDPROC window_proc(HWND hwnd) {
    std::lock_guard lock(g_mu);
    auto it = g_windows.find(hwnd);
    return it == g_windows.end() ? nullptr : it->second.proc;
}

}  // namespace detail

}  // namespace plat
