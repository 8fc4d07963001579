// A second connection to the test's X server that reads windows back: their
// pixels as 0xRRGGBB values, whether they exist, and which one has a name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvetest {

struct XImageRGB {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
    bool operator==(const XImageRGB&) const = default;
};

class XViewer {
public:
    // Connects to DISPLAY.
    XViewer();
    ~XViewer();
    XViewer(const XViewer&) = delete;
    XViewer& operator=(const XViewer&) = delete;

    bool ok() const { return display_ != nullptr; }
    void* display() const { return display_; }

    // The window's whole client area; empty when it cannot be read.
    XImageRGB read(unsigned long window) const;
    // True when the window is a child of the root window.
    bool exists(unsigned long window) const;
    // The top-level window whose WM_NAME is name; 0 when none.
    unsigned long find_named(const std::string& name) const;

private:
    void* display_ = nullptr;
};

}  // namespace kvetest
