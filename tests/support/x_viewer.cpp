/*
 * One Xlib connection, opened from DISPLAY in the constructor and closed in the destructor, serves
 * every query. read copies a viewable window with XGetImage and packs each pixel as 0xRRGGBB by
 * scaling every channel from its visual mask to 0..255; exists and find_named scan only the root
 * window's direct children. With no connection each query returns its empty result: an empty
 * image, false or 0.
 */
#include "x_viewer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kvetest {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

std::vector<Window> top_level(Display* d) {
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
    out.assign(children, children + n);
    if (children) XFree(children);
    return out;
}

// Shifts the masked bits down to bit 0 and scales them to 0..255. For example, mask 0xF800 gives
// shift 11 and max 31, so a value of 31 maps to 255. A zero mask yields 0 instead of dividing by
// zero.
uint32_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long v = (pixel & mask) >> shift;
    unsigned long max = mask >> shift;
    return uint32_t(v * 255 / max);
}

}  // namespace

XViewer::XViewer() : display_(XOpenDisplay(nullptr)) {}

XViewer::~XViewer() {
    if (display_) XCloseDisplay(dpy(display_));
}

XImageRGB XViewer::read(unsigned long window) const {
    XImageRGB img;
    Display* d = dpy(display_);
    XWindowAttributes a{};
    if (!d || !XGetWindowAttributes(d, window, &a) || a.map_state != IsViewable) return img;
    XImage* x = XGetImage(d, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!x) return img;
    img.w = a.width;
    img.h = a.height;
    img.px.reserve(size_t(img.w) * size_t(img.h));
    for (int y = 0; y < img.h; ++y)
        for (int i = 0; i < img.w; ++i) {
            unsigned long p = XGetPixel(x, i, y);
            img.px.push_back(channel(p, x->red_mask) << 16 | channel(p, x->green_mask) << 8 |
                             channel(p, x->blue_mask));
        }
    XDestroyImage(x);
    return img;
}

bool XViewer::exists(unsigned long window) const {
    if (!display_) return false;
    for (Window w : top_level(dpy(display_)))
        if (w == window) return true;
    return false;
}

unsigned long XViewer::find_named(const std::string& name) const {
    if (!display_) return 0;
    for (Window w : top_level(dpy(display_))) {
        char* n = nullptr;
        // The fetched name string is freed even when it did not match.
        bool match = XFetchName(dpy(display_), w, &n) && n && name == n;
        if (n) XFree(n);
        if (match) return w;
    }
    return 0;
}

}  // namespace kvetest
