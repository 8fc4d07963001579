// Program Manager's window and its side of the DDE conversation.
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/ascii.h"
#include "platform/atom.h"
#include "platform/dde.h"
#include "platform/global_memory.h"
#include "platform/message.h"
#include "platform/progman.h"
#include "window_internal.h"

namespace plat {

namespace {

constexpr const char* kClass = "PROGMAN";
constexpr const char* kService = "PROGMAN";  // application and topic
// Program Manager belongs to the desktop, not to the program that talks to
// it: its class lives under an instance of its own.
constexpr HINSTANCE kDesktopInstance = 0x7FFE0000;

std::mutex g_mu;
HWND g_window = 0;
std::map<HWND, ProgmanConversation> g_conversations;  // by the client's window

bool names_service(ATOM atom) {
    auto name = global_get_atom_name(atom);
    return name && ascii_iequal(*name, kService);
}

// The command text of an execute: the block's bytes up to its first NUL; a
// block without one is refused.
std::optional<std::string> command_text(HGLOBAL block) {
    const auto* p = static_cast<const char*>(global_lock(block));
    if (!p) return std::nullopt;
    std::string_view bytes(p, global_size(block));
    std::optional<std::string> text;
    if (auto nul = bytes.find('\0'); nul != std::string_view::npos) text = std::string(bytes.substr(0, nul));
    global_unlock(block);
    return text;
}

LRESULT progman_wndproc(HWND hwnd, uint32_t msg, WPARAM wparam, LPARAM lparam) {
    HWND client = HWND(wparam);
    switch (msg) {
    case WM_DDE_INITIATE: {
        if (!names_service(ATOM(dde_low(lparam))) || !names_service(ATOM(dde_high(lparam)))) return 0;
        {
            std::lock_guard lock(g_mu);
            g_conversations[client] = ProgmanConversation{};
        }
        send_message(client, WM_DDE_ACK, hwnd, lparam);
        return 0;
    }
    case WM_DDE_EXECUTE: {
        HGLOBAL block = HGLOBAL(dde_low(lparam));
        bool done = false;
        std::unique_lock lock(g_mu);
        auto conv = g_conversations.find(client);
        if (conv != g_conversations.end()) {
            ProgmanConversation state = conv->second;
            lock.unlock();
            auto text = command_text(block);
            done = text && progman_execute(*text, state);
            lock.lock();
            conv = g_conversations.find(client);
            if (conv != g_conversations.end()) conv->second = state;
        }
        lock.unlock();
        // The block goes back with the answer; when the answer cannot be
        // posted nobody else will free it.
        if (!post_message(client, WM_DDE_ACK, hwnd, pack_dde_lparam(done ? DDE_FACK : 0, block)))
            global_free(block);
        return 0;
    }
    case WM_DDE_TERMINATE: {
        bool known;
        {
            std::lock_guard lock(g_mu);
            known = g_conversations.erase(client) != 0;
        }
        if (known) post_message(client, WM_DDE_TERMINATE, hwnd, 0);
        return 0;
    }
    default:
        return def_window_proc(hwnd, msg, wparam, lparam);
    }
}

}  // namespace

HWND progman_window() {
    std::lock_guard lock(g_mu);
    if (g_window && is_window(g_window)) return g_window;
    g_window = 0;
    std::error_code ec;
    std::filesystem::create_directories(progman_dir(), ec);
    if (!std::filesystem::is_directory(progman_dir(), ec)) return 0;
    WndClass wc;
    wc.proc = progman_wndproc;
    wc.instance = kDesktopInstance;
    wc.class_name = kClass;
    register_class(wc);  // already there after an earlier start
    g_window = create_window(kClass, "Program Manager", WS_OVERLAPPED, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, 0, kDesktopInstance);
    return g_window;
}

namespace detail {

HWND desktop_window(std::string_view class_name) {
    return ascii_iequal(class_name, kClass) ? progman_window() : 0;
}

}  // namespace detail

}  // namespace plat
