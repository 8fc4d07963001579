// The bar's geometry: lit blocks per level, the layout for a client size, the
// block positions and the span a level change repaints.
#include "gaugebar/geometry.h"

#include <gtest/gtest.h>

#include <climits>

using namespace gaugebar;

TEST(GaugeGeometry, LitBlocksFallOneShortOnExactMultiples) {
    struct { int level, blocks, lit; } cases[] = {
        {0, 30, 0},   {3, 30, 0},   {4, 30, 1},   {10, 30, 2},   {42, 30, 12},  {50, 30, 14},
        {60, 30, 17}, {99, 30, 29}, {100, 30, 29}, {101, 30, 30}, {102, 30, 30}, {-5, 30, 0},
        {500, 30, 30}, {INT_MIN, 30, 0}, {INT_MAX, 30, 30}, {50, 10, 4}, {100, 1, 0}, {101, 1, 1},
    };
    for (auto& c : cases) EXPECT_EQ(LitBlockCount(c.level, c.blocks), c.lit) << c.level << " of " << c.blocks;
}

TEST(GaugeGeometry, LayoutOfTheWorkedSizes) {
    // 300 x 100, text height 16: bar height 20, block width 6, bar width 242.
    ProgressLayout a = ResizeProgressBar(300, 100, 30, 16);
    EXPECT_EQ(a.bar, (BarRect{29, 32, 270, 51}));
    EXPECT_EQ(a.text_x, 29);
    EXPECT_EQ(a.text_y, 59);
    EXPECT_EQ(a.text_width, 242);
    EXPECT_EQ(a.text_height, 16);
    EXPECT_EQ(BlockWidth(a.bar, 30), 6);
    EXPECT_EQ(BlockRect(a.bar, 30, 0), (BarRect{31, 34, 37, 50}));
    EXPECT_EQ(BlockRect(a.bar, 30, 29), (BarRect{263, 34, 269, 50}));

    // The window's own size with the 6x13 font.
    ProgressLayout b = ResizeProgressBar(325, 120, 30, 13);
    EXPECT_EQ(b.bar, (BarRect{26, 42, 297, 65}));
    EXPECT_EQ(b.text_x, 26);
    EXPECT_EQ(b.text_y, 71);
    EXPECT_EQ(b.text_width, 272);
    EXPECT_EQ(BlockRect(b.bar, 30, 1), (BarRect{37, 44, 44, 64}));
    // Fewer blocks in the same frame are wider.
    EXPECT_EQ(BlockWidth(b.bar, 10), 25);
    EXPECT_EQ(BlockRect(b.bar, 10, 9), (BarRect{271, 44, 296, 64}));
}

TEST(GaugeGeometry, LevelChangeSpansFromTheBlockBeforeTheFirstChange) {
    BarRect bar = ResizeProgressBar(300, 100, 30, 16).bar;
    // 50 -> 60 lights blocks 14..16: repaint from block 13's left to block 16's right.
    BarRect up = GetLevelRect(bar, 30, 60, 50);
    EXPECT_EQ(up, (BarRect{BlockLeft(bar, 30, 13), 33, BlockLeft(bar, 30, 16) + 6, 50}));
    EXPECT_EQ(GetLevelRect(bar, 30, 50, 60), up);  // the same span going down
    EXPECT_TRUE(IsRectEmpty(GetLevelRect(bar, 30, 52, 51)));  // 15 blocks both
    // From nothing lit: starts at block 0.
    EXPECT_EQ(GetLevelRect(bar, 30, 4, 0).left, BlockLeft(bar, 30, 0));
}

TEST(GaugeGeometry, TinyAndHugeSizesStaySane) {
    // A client too small for the blocks: block width below 1, never an overflow.
    ProgressLayout tiny = ResizeProgressBar(10, 5, 30, 13);
    EXPECT_LT(BlockWidth(tiny.bar, 30), 1);
    ProgressLayout huge = ResizeProgressBar(INT32_MAX, INT32_MAX, INT_MAX, INT32_MAX);
    EXPECT_LE(huge.bar.left, huge.bar.right + 1);
    EXPECT_EQ(LitBlockCount(100, INT_MAX), int(100 * double(0.01f) * INT_MAX));
}
