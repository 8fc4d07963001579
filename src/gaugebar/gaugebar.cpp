// The progress window: one top-level X11 window per process, drawn with
// Xlib. The library runs no event loop of its own: every export first handles
// the events that are waiting (exposure, a new size, a close from the window
// manager), then does its work and waits until the server has drawn it, so
// the window stays right even though its owner only calls in now and then.
//
// Xlib must never end the host: errors on our connection are ignored, and a
// lost connection makes the library forget the bar, after which every export
// behaves as without one.
#include "gaugebar/gaugebar.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "gaugebar/geometry.h"
#include "gaugebar/paint.h"

namespace {

using namespace gaugebar;

constexpr int kClientWidth = 325;
constexpr int kClientHeight = 120;
constexpr int kDefaultBlocks = 30;
constexpr char kResName[] = "gaugebar";
constexpr char kClassName[] = "PROGBAR";
// How long a new window may take to be mapped (a window manager may be slow).
constexpr int kMapWaitMs = 5000;

struct ProgressBarState {
    void* instance = nullptr;  // the library's own module; set once the class is registered
    Display* display = nullptr;
    Window bar = 0;
    Window text = 0;  // the text line, a child of the bar
    GC gc = nullptr;
    XFontStruct* font = nullptr;
    PaintColors colors;  // colors.highlight is the lit blocks' brush
    Atom wm_protocols = 0;
    Atom wm_delete = 0;
    int N = kDefaultBlocks;
    int level = 0;
    BarRect rect;                   // the bar's frame, from the last resize
    int64_t width = 0, height = 0;  // client size of that resize
    int64_t text_width = 0;
    std::string text_value;
    bool mapped = false;
    bool io_failed = false;
    XErrorHandler prev_error = nullptr;
    XIOErrorHandler prev_io = nullptr;
};

ProgressBarState g_state;
// Serialises the exports and the library's unload.
std::mutex g_mutex;
// The display the handlers answer for; read by the handlers, which Xlib may
// call on another thread for another display.
std::atomic<Display*> g_display{nullptr};
std::atomic<XErrorHandler> g_prev_error{nullptr};
std::atomic<XIOErrorHandler> g_prev_io{nullptr};

// A failed request on our connection (a window already gone) is harmless.
int on_x_error(Display* d, XErrorEvent* e) {
    if (d == g_display.load()) return 0;
    XErrorHandler prev = g_prev_error.load();
    return prev ? prev(d, e) : 0;
}

// The connection is lost: note it and return, so that Xlib returns to the
// export, which then forgets the bar.
int on_x_io_error(Display* d) {
    if (d == g_display.load()) {
        g_state.io_failed = true;
        return 0;
    }
    XIOErrorHandler prev = g_prev_io.load();
    return prev ? prev(d) : 0;
}

void on_x_io_exit(Display*, void*) {}

// A write to a server that has gone away must not raise SIGPIPE in the host:
// the signal is blocked on this thread while Xlib runs, and one that became
// pending meanwhile is taken before it is unblocked.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe_set;
                sigemptyset(&pipe_set);
                sigaddset(&pipe_set, SIGPIPE);
                timespec zero{};
                while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_{};
    bool was_pending_ = false;
};

unsigned long alloc_color(Display* d, int r, int g, int b, unsigned long fallback) {
    XColor c{};
    c.red = uint16_t(r * 257);
    c.green = uint16_t(g * 257);
    c.blue = uint16_t(b * 257);
    c.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c)) return c.pixel;
    return fallback;
}

// Closes the connection and gives the host its handlers back. The server
// destroys the windows and frees everything the connection owned.
void close_display(ProgressBarState& s) {
    if (!s.display) return;
    if (s.font) XFreeFont(s.display, s.font);
    if (s.gc) XFreeGC(s.display, s.gc);
    XCloseDisplay(s.display);
    XSetErrorHandler(s.prev_error);
    XSetIOErrorHandler(s.prev_io);
    g_display = nullptr;
    s.display = nullptr;
    s.font = nullptr;
    s.gc = nullptr;
    s.bar = s.text = 0;
    s.mapped = false;
    s.io_failed = false;
}

bool open_display(ProgressBarState& s) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    s.display = d;
    s.io_failed = false;
    g_display = d;
    s.prev_error = XSetErrorHandler(on_x_error);
    g_prev_error = s.prev_error;
    s.prev_io = XSetIOErrorHandler(on_x_io_error);
    g_prev_io = s.prev_io;
    XSetIOErrorExitHandler(d, on_x_io_exit, nullptr);
    return true;
}

// After a lost connection nothing of the bar is left to talk to.
bool connection_lost(ProgressBarState& s) {
    if (!s.io_failed) return false;
    close_display(s);
    return true;
}

void draw_text(ProgressBarState& s) {
    if (!s.text) return;
    XClearWindow(s.display, s.text);
    if (!s.font || s.text_value.empty()) return;
    int len = int(std::min<size_t>(s.text_value.size(), INT_MAX));
    int64_t width = XTextWidth(s.font, s.text_value.data(), len);
    int64_t x = (s.text_width - width) / 2;
    XSetForeground(s.display, s.gc, s.colors.text);
    XDrawString(s.display, s.text, s.gc, ClampCoord(x), s.font->ascent, s.text_value.data(), len);
}

void paint_bar(ProgressBarState& s) {
    PaintProgressBar(s.display, s.bar, s.gc, s.rect, s.N, s.level, s.colors);
}

// A new client size: lay the bar and the text line out again and repaint.
void resize(ProgressBarState& s, int64_t cx, int64_t cy) {
    s.width = cx;
    s.height = cy;
    int64_t text_height = s.font ? int64_t(s.font->ascent) + s.font->descent : 0;
    ProgressLayout layout = ResizeProgressBar(cx, cy, s.N, text_height);
    s.rect = layout.bar;
    s.text_width = layout.text_width;
    // A window cannot be empty: a text line without room is hidden instead.
    if (layout.text_width < 1 || layout.text_height < 1) {
        XUnmapWindow(s.display, s.text);
    } else {
        XMoveResizeWindow(s.display, s.text, ClampCoord(layout.text_x), ClampCoord(layout.text_y),
                          ClampExtent(layout.text_width), ClampExtent(layout.text_height));
        XMapWindow(s.display, s.text);
    }
    XClearWindow(s.display, s.bar);
    paint_bar(s);
    draw_text(s);
}

void destroy_bar(ProgressBarState& s) {
    if (s.bar) XDestroyWindow(s.display, s.bar);
    close_display(s);
}

void dispatch(ProgressBarState& s, const XEvent& ev) {
    switch (ev.type) {
    case Expose:
        if (ev.xexpose.count != 0) break;
        if (ev.xexpose.window == s.bar) paint_bar(s);
        if (ev.xexpose.window == s.text) draw_text(s);
        break;
    case ConfigureNotify:
        if (ev.xconfigure.window == s.bar &&
            (ev.xconfigure.width != s.width || ev.xconfigure.height != s.height))
            resize(s, ev.xconfigure.width, ev.xconfigure.height);
        break;
    case MapNotify:
        if (ev.xmap.window == s.bar) s.mapped = true;
        break;
    case ClientMessage:
        // The window manager's close button: destroyed as a close request would.
        if (ev.xclient.window == s.bar && ev.xclient.message_type == s.wm_protocols && ev.xclient.format == 32 &&
            Atom(ev.xclient.data.l[0]) == s.wm_delete)
            destroy_bar(s);
        break;
    case DestroyNotify:
        // Destroyed by someone else: forget it.
        if (ev.xdestroywindow.window == s.bar) {
            s.bar = s.text = 0;
            close_display(s);
        }
        break;
    default: break;
    }
}

// What a message loop would have done since the last call.
void handle_pending_events(ProgressBarState& s) {
    while (s.display && !s.io_failed && XPending(s.display) > 0) {
        XEvent ev;
        XNextEvent(s.display, &ev);
        if (!s.io_failed) dispatch(s, ev);
    }
    connection_lost(s);
}

// Ends an export that drew: returns once the server has done it.
void finish(ProgressBarState& s) {
    if (s.display && !s.io_failed) XSync(s.display, False);
    connection_lost(s);
}

void wait_mapped(ProgressBarState& s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMapWaitMs);
    while (s.bar && !s.mapped) {
        handle_pending_events(s);
        if (!s.bar || s.mapped) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{ConnectionNumber(s.display), POLLIN, 0};
        ::poll(&p, 1, int(left.count()));
    }
}

// The window and its text line, as window creation made them.
bool create_window(ProgressBarState& s, const char* title) {
    Display* d = s.display;
    int screen = DefaultScreen(d);
    s.colors.face = alloc_color(d, 192, 192, 192, WhitePixel(d, screen));
    s.colors.shadow = alloc_color(d, 128, 128, 128, BlackPixel(d, screen));
    s.colors.light = alloc_color(d, 255, 255, 255, WhitePixel(d, screen));
    s.colors.highlight = alloc_color(d, 0, 0, 128, BlackPixel(d, screen));
    s.colors.text = alloc_color(d, 0, 0, 0, BlackPixel(d, screen));

    XSetWindowAttributes attrs{};
    attrs.background_pixel = s.colors.face;
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    s.bar = XCreateWindow(d, RootWindow(d, screen), 0, 0, kClientWidth, kClientHeight, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    if (!s.bar) return false;
    XStoreName(d, s.bar, title ? title : "");
    XClassHint class_hint{const_cast<char*>(kResName), const_cast<char*>(kClassName)};
    XSetClassHint(d, s.bar, &class_hint);
    // A fixed size, and no position: the window manager places it.
    if (XSizeHints* hints = XAllocSizeHints()) {
        hints->flags = PMinSize | PMaxSize;
        hints->min_width = hints->max_width = kClientWidth;
        hints->min_height = hints->max_height = kClientHeight;
        XSetWMNormalHints(d, s.bar, hints);
        XFree(hints);
    }
    s.wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    s.wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, s.bar, &s.wm_delete, 1);
    s.gc = XCreateGC(d, s.bar, 0, nullptr);
    s.font = XLoadQueryFont(d, "fixed");
    if (s.font) XSetFont(d, s.gc, s.font->fid);

    s.level = 0;
    s.text_value = " ";
    attrs.event_mask = ExposureMask;
    s.text = XCreateWindow(d, s.bar, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixel | CWEventMask, &attrs);
    if (!s.text) return false;
    resize(s, kClientWidth, kClientHeight);
    return !s.io_failed;
}

void* handle_of(Window w) { return reinterpret_cast<void*>(static_cast<uintptr_t>(w)); }

// Registering the class keeps the library's own module: without it no window
// can be made.
bool RegisterProgressBarClass(ProgressBarState& s) {
    if (s.instance) return true;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&on_x_error), &info) || !info.dli_fbase) return false;
    s.instance = info.dli_fbase;
    return true;
}

constexpr unsigned long DLL_PROCESS_DETACH = 0;
constexpr unsigned long DLL_PROCESS_ATTACH = 1;

bool DllMain(unsigned long reason) {
    if (reason == DLL_PROCESS_ATTACH) {
        std::lock_guard lock(g_mutex);
        return RegisterProgressBarClass(g_state);
    }
    if (reason == DLL_PROCESS_DETACH) DestroyProgressBar();
    return true;
}

// Attach and detach: a static object made after the state above and gone
// before it, so the detach still finds the state whole.
struct LibraryEntry {
    LibraryEntry() { DllMain(DLL_PROCESS_ATTACH); }
    ~LibraryEntry() { DllMain(DLL_PROCESS_DETACH); }
    LibraryEntry(const LibraryEntry&) = delete;
    LibraryEntry& operator=(const LibraryEntry&) = delete;
};
LibraryEntry g_library_entry;

}  // namespace

extern "C" void* CreateProgressBar(const char* title) {
    std::lock_guard lock(g_mutex);
    SigpipeGuard guard;
    ProgressBarState& s = g_state;
    if (!s.instance) return nullptr;
    handle_pending_events(s);
    if (s.bar) {
        // Only shown and brought up to date; the title stays.
        XMapWindow(s.display, s.bar);
    } else {
        if (!open_display(s)) return nullptr;
        if (!create_window(s, title)) {
            if (!connection_lost(s)) destroy_bar(s);
            return nullptr;
        }
        XMapWindow(s.display, s.bar);
        wait_mapped(s);
        if (!s.bar) return nullptr;
    }
    paint_bar(s);
    draw_text(s);
    finish(s);
    return s.bar ? handle_of(s.bar) : nullptr;
}

extern "C" long DestroyProgressBar(void) {
    std::lock_guard lock(g_mutex);
    SigpipeGuard guard;
    ProgressBarState& s = g_state;
    handle_pending_events(s);
    if (s.bar) destroy_bar(s);
    return 0;
}

extern "C" long SetProgressBarLevel(int percent) {
    std::lock_guard lock(g_mutex);
    SigpipeGuard guard;
    ProgressBarState& s = g_state;
    handle_pending_events(s);
    if (!s.bar) return 0;
    BarRect change = GetLevelRect(s.rect, s.N, percent, s.level);
    s.level = percent;
    if (!IsRectEmpty(change)) {
        // Only the span that changed is painted.
        XRectangle clip{ClampCoord(change.left), ClampCoord(change.top), ClampExtent(change.right - change.left),
                        ClampExtent(change.bottom - change.top)};
        XSetClipRectangles(s.display, s.gc, 0, 0, &clip, 1, Unsorted);
        paint_bar(s);
        XSetClipMask(s.display, s.gc, None);
    }
    finish(s);
    return 0;
}

extern "C" void SetProgressBarText(const char* text) {
    std::lock_guard lock(g_mutex);
    SigpipeGuard guard;
    ProgressBarState& s = g_state;
    handle_pending_events(s);
    if (!s.text) return;
    s.text_value = text ? text : "";
    draw_text(s);
    finish(s);
}

extern "C" void SetProgressNumBlocks(int blocks) {
    std::lock_guard lock(g_mutex);
    SigpipeGuard guard;
    ProgressBarState& s = g_state;
    handle_pending_events(s);
    if (!s.bar || blocks < 1) return;
    // The frame stays where the last resize put it; only the blocks change.
    s.N = blocks;
    paint_bar(s);
    finish(s);
}
