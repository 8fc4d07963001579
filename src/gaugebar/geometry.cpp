/*
 * Pure integer arithmetic on the bar frame: ResizeProgressBar fixes the frame for a client size,
 * and the block helpers and GetLevelRect derive each block's place from that frame alone, so full
 * paints and partial repaints agree on where blocks lie.
 */
#include "gaugebar/geometry.h"

#include <algorithm>

namespace gaugebar {

int LitBlockCount(int level, int blocks) {
    // The constant is a float; the product is taken in double, which is what
    // makes an exact multiple of 100 / blocks light one block fewer.
    constexpr double step = double(0.01f);
    double lit = double(level) * step * double(blocks);
    // Zero and negative levels light nothing; level 100 with 30 blocks gives about 29.9999993,
    // below blocks, so 29 are lit.
    if (!(lit > 0)) return 0;
    if (lit >= double(blocks)) return blocks;
    return int(lit);
}

ProgressLayout ResizeProgressBar(int64_t cx, int64_t cy, int blocks, int64_t text_height) {
    const int64_t n = blocks;
    ProgressLayout out;
    int64_t bar_height = int64_t(double(cy) * 0.2);
    // For the 325 x 120 client, 30 blocks and no text: bar height 24, block width (292 - 62) / 30
    // = 7, frame width 9 x 30 + 2 = 272, left 26, top 48, right 297, bottom 71.
    int64_t block_width = (int64_t(double(cx) * 0.9) - (2 * n + 2)) / n;
    int64_t width = (block_width + 2) * n + 2;
    out.bar.left = (cx - width) / 2;
    out.bar.top = (cy - bar_height) / 2;
    out.bar.right = out.bar.left + width - 1;
    out.bar.bottom = out.bar.top + bar_height - 1;
    int64_t half = text_height / 2;
    // Shifting up by half the text height keeps the bar and the text line below it centred
    // together.
    out.bar.top -= half;
    out.bar.bottom -= half;
    out.text_x = out.bar.left;
    out.text_y = out.bar.bottom + half;
    out.text_width = width;
    out.text_height = text_height;
    return out;
}

int64_t BlockWidth(const BarRect& bar, int blocks) {
    return (bar.right - 2 * int64_t(blocks) - bar.left - 1) / blocks;
}

int64_t BlockLeft(const BarRect& bar, int blocks, int64_t i) {
    return bar.left + 2 + i * (BlockWidth(bar, blocks) + 2);
}

BarRect BlockRect(const BarRect& bar, int blocks, int64_t i) {
    int64_t left = BlockLeft(bar, blocks, i);
    return {left, bar.top + 2, left + BlockWidth(bar, blocks), bar.bottom - 1};
}

BarRect GetLevelRect(const BarRect& bar, int blocks, int new_level, int old_level) {
    int lo = LitBlockCount(std::min(new_level, old_level), blocks);
    int hi = LitBlockCount(std::max(new_level, old_level), blocks);
    if (lo == hi) return {};
    BarRect out = bar;
    out.top += 1;
    out.bottom -= 1;
    // Starting one block before the first changed block covers the gap ahead of it; when lo is 0
    // the span starts at block 0.
    out.left = BlockLeft(bar, blocks, std::max(lo - 1, 0));
    out.right = BlockLeft(bar, blocks, std::max(hi - 1, 0)) + BlockWidth(bar, blocks);
    return out;
}

}  // namespace gaugebar
