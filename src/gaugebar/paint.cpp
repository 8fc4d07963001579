/*
 * Turns BarRects into Xlib fills: FillRect clamps each rectangle to the 16-bit range the protocol
 * carries, line_to draws a frame edge as a one-pixel-wide fill, and PaintProgressBar draws the
 * face, the frame and the lit blocks in that order, so each step overdraws the one before.
 */
#include "gaugebar/paint.h"

#include <algorithm>
#include <cstdint>

namespace gaugebar {

int16_t ClampCoord(int64_t v) { return int16_t(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }
uint16_t ClampExtent(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, UINT16_MAX)); }

namespace {

// A line from (x0,y0) to (x1,y1), horizontal or vertical, without its end point.
void line_to(Display* d, Drawable w, GC gc, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    BarRect r;
    if (x0 == x1) {
        // Going up from (26,71) to (26,48) fills rows 49..71: the start pixel is kept and the end
        // pixel dropped.
        r = y1 >= y0 ? BarRect{x0, y0, x0 + 1, y1} : BarRect{x0, y1 + 1, x0 + 1, y0 + 1};
    } else {
        r = x1 >= x0 ? BarRect{x0, y0, x1, y0 + 1} : BarRect{x1 + 1, y0, x0 + 1, y0 + 1};
    }
    FillRect(d, w, gc, r);
}

}  // namespace

void FillRect(Display* d, Drawable w, GC gc, const BarRect& r) {
    if (IsRectEmpty(r)) return;
    int16_t x = ClampCoord(r.left), y = ClampCoord(r.top);
    // The excluded edge may lie one past the largest coordinate, so a rectangle reaching INT16_MAX
    // still fills its last pixel.
    int64_t right = std::clamp<int64_t>(r.right, INT16_MIN, INT16_MAX + int64_t(1));
    int64_t bottom = std::clamp<int64_t>(r.bottom, INT16_MIN, INT16_MAX + int64_t(1));
    if (right <= x || bottom <= y) return;
    XFillRectangle(d, w, gc, x, y, ClampExtent(right - x), ClampExtent(bottom - y));
}

void PaintProgressBar(Display* d, Drawable w, GC gc, const BarRect& bar, int blocks, int level,
                      const PaintColors& colors) {
    if (IsRectEmpty(bar)) return;
    XSetForeground(d, gc, colors.face);
    // The face fill leaves out the frame's last column and row; the white edges drawn below cover
    // them.
    FillRect(d, w, gc, bar);
    // The sunken frame: grey from bottom-left up and across the top, then
    // white down the right side and back along the bottom.
    XSetForeground(d, gc, colors.shadow);
    line_to(d, w, gc, bar.left, bar.bottom, bar.left, bar.top);
    line_to(d, w, gc, bar.left, bar.top, bar.right, bar.top);
    XSetForeground(d, gc, colors.light);
    line_to(d, w, gc, bar.right, bar.top, bar.right, bar.bottom);
    line_to(d, w, gc, bar.right, bar.bottom, bar.left, bar.bottom);
    if (BlockWidth(bar, blocks) < 1) return;
    XSetForeground(d, gc, colors.highlight);
    int lit = LitBlockCount(level, blocks);
    for (int i = 0; i < lit; ++i) FillRect(d, w, gc, BlockRect(bar, blocks, i));
}

}  // namespace gaugebar
