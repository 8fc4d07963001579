// Drawing the bar with Xlib, pixel for pixel as the window system it was
// designed for drew it: a filled rectangle leaves out its right column and
// bottom row, and a line leaves out its end point.
#pragma once

#include <X11/Xlib.h>

#include "gaugebar/geometry.h"

namespace gaugebar {

// Pixel values of the bar's colours on its display.
struct PaintColors {
    unsigned long face = 0;       // light grey (192,192,192): background and unlit blocks
    unsigned long shadow = 0;     // grey (128,128,128): the frame's top and left
    unsigned long light = 0;      // white: the frame's bottom and right
    unsigned long highlight = 0;  // (0,0,128): lit blocks
    unsigned long text = 0;       // black
};

// A coordinate and a width or height as the protocol carries them: 16 bits,
// clamped.
int16_t ClampCoord(int64_t v);
uint16_t ClampExtent(int64_t v);

// Fills l..r-1 x t..b-1; nothing for an empty rectangle, and never a
// coordinate outside what the protocol can carry.
void FillRect(Display* d, Drawable w, GC gc, const BarRect& r);

// Paints the bar: face fill, sunken frame, lit blocks. Nothing when the
// rectangle is empty; blocks narrower than one pixel are left out.
void PaintProgressBar(Display* d, Drawable w, GC gc, const BarRect& bar, int blocks, int level,
                      const PaintColors& colors);

}  // namespace gaugebar
