// The progress window on a private Xvfb, with the library loaded by its
// Windows name as the agent loads it. A second connection reads the window
// back pixel by pixel.
// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gaugebar/gaugebar.h"
#include "platform/dynlib.h"
#include "test_env.h"
#include "tool_runner.h"
#include "x_viewer.h"
#include "xvfb.h"

namespace {

constexpr uint32_t FACE = 0xC0C0C0, SHADOW = 0x808080, WHITE = 0xFFFFFF, HIGHLIGHT = 0x000080, BLACK = 0;
constexpr int WIDTH = 325, HEIGHT = 120;
// Where a resize at 325 x 120 with the 6x13 font puts the frame (its last
// column and row included) and the text line.
struct Layout {
    int l, t, r, b;
    int tx, ty, tw, th;
};
constexpr Layout LAYOUT30{26, 42, 297, 65, 26, 71, 272, 13};
// A bar created while the count is 10 is laid out for 10 blocks.
constexpr Layout LAYOUT10{16, 42, 307, 65, 16, 71, 292, 13};

// The library's exports, looked up by name.
struct Gauge {
    void* lib = nullptr;
    CreateProgressBar_fn create = nullptr;
    DestroyProgressBar_fn destroy = nullptr;
    SetProgressBarLevel_fn level = nullptr;
    SetProgressBarText_fn text = nullptr;
    SetProgressNumBlocks_fn blocks = nullptr;

    Gauge() {
        lib = plat::load_library("GAUGEBAR.DLL");
        if (!lib) return;
        create = reinterpret_cast<CreateProgressBar_fn>(plat::library_symbol(lib, "CreateProgressBar"));
        destroy = reinterpret_cast<DestroyProgressBar_fn>(plat::library_symbol(lib, "DestroyProgressBar"));
        level = reinterpret_cast<SetProgressBarLevel_fn>(plat::library_symbol(lib, "SetProgressBarLevel"));
        text = reinterpret_cast<SetProgressBarText_fn>(plat::library_symbol(lib, "SetProgressBarText"));
        blocks = reinterpret_cast<SetProgressNumBlocks_fn>(plat::library_symbol(lib, "SetProgressNumBlocks"));
    }
    ~Gauge() {
        if (lib) plat::free_library(lib);
    }
    bool ok() const { return create && destroy && level && text && blocks; }
};

Window window_of(void* handle) { return Window(reinterpret_cast<uintptr_t>(handle)); }

using Image = kvetest::XImageRGB;
using Viewer = kvetest::XViewer;

Display* display_of(const Viewer& v) { return static_cast<Display*>(v.display()); }

int block_width(const Layout& f, int blocks) { return (f.r - 2 * blocks - f.l - 1) / blocks; }

// What the bar's frame area must hold with `lit` of `blocks` blocks lit.
uint32_t expected_bar_pixel(const Layout& f, int x, int y, int blocks, int lit) {
    if (x == f.l && y > f.t) return SHADOW;  // left column (its top pixel is the top row's)
    if (y == f.t && x < f.r) return SHADOW;  // top row
    if (x == f.r) return WHITE;              // right column, both corners
    if (y == f.b) return WHITE;              // bottom row but its first pixel
    if (y < f.t + 2 || y > f.b - 2) return FACE;
    int bw = block_width(f, blocks);
    for (int i = 0; i < lit; ++i) {
        int left = f.l + 2 + i * (bw + 2);
        if (x >= left && x < left + bw) return HIGHLIGHT;
    }
    return FACE;
}

// Checks every pixel of the window: the bar, the face around it, and no ink
// outside the text line. Returns the number of lit blocks seen (by their
// first column), -1 after the first mismatch.
int check_window(const Image& img, int blocks, int lit, const std::string& what, const Layout& f = LAYOUT30) {
    if (img.w != WIDTH || img.h != HEIGHT) {
        ADD_FAILURE() << what << ": window is " << img.w << "x" << img.h;
        return -1;
    }
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            uint32_t got = img.at(x, y);
            bool in_bar = x >= f.l && x <= f.r && y >= f.t && y <= f.b;
            bool in_text = x >= f.tx && x < f.tx + f.tw && y >= f.ty && y < f.ty + f.th;
            uint32_t want = in_bar ? expected_bar_pixel(f, x, y, blocks, lit) : FACE;
            if (in_text && (got == BLACK || got == FACE)) continue;
            if (got != want) {
                ADD_FAILURE() << what << ": pixel (" << x << "," << y << ") is " << std::hex << got << ", want "
                              << want;
                return -1;
            }
        }
    int bw = block_width(f, blocks), seen = 0;
    for (int i = 0; i < blocks; ++i) seen += img.at(f.l + 2 + i * (bw + 2), f.t + 2) == HIGHLIGHT;
    return seen;
}

// The columns where the text line has ink: {first, last}, {-1, -1} when none.
std::pair<int, int> ink_columns(const Image& img, const Layout& f = LAYOUT30) {
    int first = -1, last = -1;
    for (int y = f.ty; y < f.ty + f.th; ++y)
        for (int x = f.tx; x < f.tx + f.tw; ++x)
            if (img.at(x, y) == BLACK) {
                if (first < 0 || x < first) first = x;
                if (x > last) last = x;
            }
    return {first, last};
}

struct GaugeWindow : ::testing::Test {
    kvetest::Xvfb server;
    Gauge gauge;
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "Xvfb did not start";
        ASSERT_TRUE(gauge.ok()) << "libgaugebar.so or one of its exports is missing";
    }
    void TearDown() override {
        if (gauge.ok()) gauge.destroy();
    }
};

TEST_F(GaugeWindow, LevelsLightTheirBlocksAndEveryGapStaysGrey) {
    void* h = gauge.create("Installing");
    ASSERT_NE(h, nullptr);
    Viewer v;
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(check_window(v.read(window_of(h)), 30, 0, "fresh bar"), 0);
    // One bar, driven through the levels in turn: each change repaints only
    // its span, so the whole bar must still be right after every step.
    struct { int level, lit; } cases[] = {{0, 0},   {3, 0},    {4, 1},    {10, 2},  {42, 12}, {50, 14},
                                          {99, 29}, {100, 29}, {101, 30}, {102, 30}, {-5, 0},  {500, 30}};
    for (auto& c : cases) {
        EXPECT_EQ(gauge.level(c.level), 0);
        std::string what = "level " + std::to_string(c.level);
        EXPECT_EQ(check_window(v.read(window_of(h)), 30, c.lit, what), c.lit) << what;
    }
}

TEST_F(GaugeWindow, LoweredLevelMatchesAFreshOneAndANewBarStartsEmpty) {
    Viewer v;
    void* h = gauge.create("Installing");
    ASSERT_NE(h, nullptr);
    gauge.level(60);
    gauge.level(50);
    Image lowered = v.read(window_of(h));
    EXPECT_EQ(check_window(lowered, 30, 14, "60 then 50"), 14);
    EXPECT_EQ(gauge.destroy(), 0);
    EXPECT_FALSE(v.exists(window_of(h)));

    void* again = gauge.create("Installing");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(check_window(v.read(window_of(again)), 30, 0, "new bar"), 0);
    gauge.level(50);
    EXPECT_EQ(v.read(window_of(again)), lowered);
}

TEST_F(GaugeWindow, BlockCountChangesTheBlocksNotTheFrameAndOutlivesTheBar) {
    Viewer v;
    void* h = gauge.create("Installing");
    ASSERT_NE(h, nullptr);
    gauge.level(50);
    gauge.blocks(10);  // 25 pixels wide each in the same frame
    EXPECT_EQ(check_window(v.read(window_of(h)), 10, 4, "10 blocks"), 4);
    gauge.blocks(0);  // ignored
    gauge.blocks(-3);
    EXPECT_EQ(check_window(v.read(window_of(h)), 10, 4, "after bad counts"), 4);
    gauge.text("Percent Complete: 50%");

    // A new bar keeps the count, and is laid out for it, but starts at level
    // 0 with the blank text.
    gauge.destroy();
    h = gauge.create("Installing");
    ASSERT_NE(h, nullptr);
    Image fresh = v.read(window_of(h));
    EXPECT_EQ(check_window(fresh, 10, 0, "new bar", LAYOUT10), 0);
    EXPECT_EQ(ink_columns(fresh, LAYOUT10).first, -1);
    gauge.level(102);
    EXPECT_EQ(check_window(v.read(window_of(h)), 10, 10, "full", LAYOUT10), 10);
    gauge.blocks(30);
}

TEST_F(GaugeWindow, TextIsCentredInItsLineAndReplacedWhole) {
    Viewer v;
    void* h = gauge.create("Installing");
    ASSERT_NE(h, nullptr);
    for (std::string text : {"Percent Complete: 42%", "Transfer Complete,  Closing Connections...", "7"}) {
        gauge.text(text.c_str());
        Image img = v.read(window_of(h));
        EXPECT_EQ(check_window(img, 30, 0, text), 0);  // no ink outside the text line
        auto [first, last] = ink_columns(img);
        ASSERT_GE(first, 0) << text;
        // 6 pixels per character, the run centred in the 272-pixel line; the
        // ink sits inside its character cells.
        int cells = int(text.size()) * 6;
        int start = LAYOUT30.tx + (LAYOUT30.tw - cells) / 2;
        EXPECT_GE(first, start) << text;
        EXPECT_LT(last, start + cells) << text;
        EXPECT_LE(first - start, 3) << text;
        EXPECT_LE(start + cells - 1 - last, 3) << text;
    }
    gauge.text(nullptr);  // empty
    EXPECT_EQ(ink_columns(v.read(window_of(h))).first, -1);
}

TEST_F(GaugeWindow, SecondCreateKeepsTheFirstTitleAndTheWindowIsDescribed) {
    Viewer v;
    void* h = gauge.create("Installing Qvarno/Pellaro File Package");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(gauge.create("Another"), h);
    Window w = window_of(h);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(display_of(v), w, &name));
    EXPECT_STREQ(name, "Installing Qvarno/Pellaro File Package");
    XFree(name);
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(display_of(v), w, &hint));
    EXPECT_STREQ(hint.res_name, "gaugebar");
    EXPECT_STREQ(hint.res_class, "PROGBAR");
    XFree(hint.res_name);
    XFree(hint.res_class);
    XSizeHints size{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display_of(v), w, &size, &supplied));
    EXPECT_EQ(size.flags & (PMinSize | PMaxSize | USPosition | PPosition), PMinSize | PMaxSize);
    EXPECT_EQ(size.min_width, WIDTH);
    EXPECT_EQ(size.max_height, HEIGHT);
}

TEST_F(GaugeWindow, WithoutABarEveryExportDoesNothingAndTheHostKeepsItsHandlers) {
    // Before any bar.
    EXPECT_EQ(gauge.destroy(), 0);
    EXPECT_EQ(gauge.level(50), 0);
    gauge.text("x");
    gauge.blocks(10);

    XErrorHandler mine = [](Display*, XErrorEvent*) { return 0; };
    XSetErrorHandler(mine);
    void* h = gauge.create("Installing");
    ASSERT_NE(h, nullptr);
    Viewer v;
    EXPECT_TRUE(v.exists(window_of(h)));
    EXPECT_EQ(gauge.destroy(), 0);
    EXPECT_FALSE(v.exists(window_of(h)));
    EXPECT_EQ(XSetErrorHandler(nullptr), mine);

    // After it.
    EXPECT_EQ(gauge.destroy(), 0);
    EXPECT_EQ(gauge.level(50), 0);
    gauge.text("x");
    gauge.blocks(10);
    void* again = gauge.create("Installing");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(check_window(v.read(window_of(again)), 30, 0, "new bar"), 0);
}

TEST(GaugeWindowNoServer, NoDisplayGivesNoWindow) {
    Gauge gauge;
    ASSERT_TRUE(gauge.ok());
    for (const char* display : {static_cast<const char*>(nullptr), "/nonexistent/socket:0"}) {
        kvetest::ScopedEnv env("DISPLAY", display);
        EXPECT_EQ(gauge.create("Installing"), nullptr);
        EXPECT_EQ(gauge.level(50), 0);
        gauge.text("x");
        EXPECT_EQ(gauge.destroy(), 0);
    }
}

TEST(GaugeWindowNoServer, ALostServerLeavesTheHostRunningWithoutABar) {
    Gauge gauge;
    ASSERT_TRUE(gauge.ok());
    {
        kvetest::Xvfb server;
        ASSERT_TRUE(server.ok());
        ASSERT_NE(gauge.create("Installing"), nullptr);
        gauge.level(42);
        server.kill_now();
        // Each export returns; the bar is forgotten.
        EXPECT_EQ(gauge.level(50), 0);
        gauge.text("Percent Complete: 50%");
        EXPECT_EQ(gauge.destroy(), 0);
        // (The display number is free again: another test's server may take it.)
        kvetest::ScopedEnv gone("DISPLAY", "/nonexistent/socket:0");
        EXPECT_EQ(gauge.create("Installing"), nullptr);
    }
    // A new server gets a new bar.
    kvetest::Xvfb server;
    ASSERT_TRUE(server.ok());
    void* h = gauge.create("Installing");
    ASSERT_NE(h, nullptr);
    gauge.level(50);
    Viewer v;
    EXPECT_EQ(check_window(v.read(window_of(h)), 30, 14, "after reconnect"), 14);
    gauge.destroy();
}

TEST(GaugeLibrary, ExportsExactlyTheFiveEntriesAndNeedsOnlyX11) {
    auto r = kvetest::run_program("/usr/bin/readelf", {"-W", "--dyn-syms", "-d", KVE_GAUGEBAR_LIB});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> exported, needed;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        // Num: Value Size Type Bind Vis Ndx Name
        if (w.size() == 8 && (w[3] == "FUNC" || w[3] == "OBJECT") && w[4] == "GLOBAL" && w[6] != "UND")
            exported.insert(w[7]);
        if (w.size() >= 5 && w[1] == "(NEEDED)") needed.insert(w[4]);
    }
    EXPECT_EQ(exported, (std::set<std::string>{"CreateProgressBar", "DestroyProgressBar", "SetProgressBarLevel",
                                               "SetProgressBarText", "SetProgressNumBlocks"}));
    EXPECT_TRUE(needed.count("[libX11.so.6]"));
    for (const std::string& lib : needed) {
        bool runtime = lib.starts_with("[libc.") || lib.starts_with("[libm.") || lib.starts_with("[libstdc++.") ||
                       lib.starts_with("[libgcc_s.") || lib.starts_with("[libasan.") || lib.starts_with("[libubsan.");
        EXPECT_TRUE(runtime || lib == "[libX11.so.6]") << lib;
    }
}

}  // namespace
