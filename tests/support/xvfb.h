// A private X server for tests that open windows: Xvfb on a display number it
// picks itself (free at the moment), 640x480 at 24 bits, no TCP. While the
// object lives, DISPLAY names it; the destructor stops this Xvfb (and only
// it) and puts DISPLAY back.
#pragma once

#include <sys/types.h>

#include <string>

namespace kvetest {

class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // True when the server runs and announced its display.
    bool ok() const { return pid_ > 0 && !display_.empty(); }
    // ":N"
    const std::string& display() const { return display_; }
    // Ends the server at once (SIGKILL) and reaps it, as a crash would.
    void kill_now();

private:
    void stop(int signal);
    pid_t pid_ = -1;
    std::string display_;
    std::string old_display_;
    bool had_display_ = false;
};

}  // namespace kvetest
