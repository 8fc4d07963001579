// The progress bar's geometry as pure functions: how many blocks a level
// lights, where the bar and its text line sit for a client size, where each
// block lies and which span a level change repaints. Everything is computed in
// 64 bits so that no client size or block count can overflow.
//
// Rectangles follow the filling rule of the window system the bar was drawn
// for: right and bottom edges are outside the rectangle.
#pragma once

#include <cstdint>

namespace gaugebar {

struct BarRect {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const BarRect&) const = default;
};

// True when the rectangle covers no pixel.
inline bool IsRectEmpty(const BarRect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Where the bar and the text line go for a client size: the result of a resize.
struct ProgressLayout {
    BarRect bar;  // the bar's frame; right and bottom are its last column and row
    int64_t text_x = 0, text_y = 0, text_width = 0, text_height = 0;
    bool operator==(const ProgressLayout&) const = default;
};

// Blocks lit at a level: level x 0.01 (the single-precision constant, just
// below 0.01) x blocks, truncated and clamped to 0..blocks. blocks >= 1.
int LitBlockCount(int level, int blocks);

// The layout for a client area of cx x cy, blocks >= 1, and the text line's
// height (the font's ascent + descent).
ProgressLayout ResizeProgressBar(int64_t cx, int64_t cy, int blocks, int64_t text_height);

// Width of one block inside a bar frame (may be below 1 for a tiny bar).
int64_t BlockWidth(const BarRect& bar, int blocks);
// Left edge of block i (0-based).
int64_t BlockLeft(const BarRect& bar, int blocks, int64_t i);
// Block i as a fill rectangle (right and bottom excluded).
BarRect BlockRect(const BarRect& bar, int blocks, int64_t i);

// The span to repaint when the level changes from old_level to new_level:
// from the block before the first changed one to the end of the last changed
// one, rows inside the frame. Empty when the lit count stays the same.
BarRect GetLevelRect(const BarRect& bar, int blocks, int new_level, int old_level);

}  // namespace gaugebar
