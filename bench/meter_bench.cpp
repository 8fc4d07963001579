// The progress meter's cost. One meter update (the agent's TOOLS_meter_update:
// the text and the level through the real progress-bar library, each ending
// when the X server has drawn it) against the yardstick of one
// XFillRectangle of the bar's size plus XSync on a connection of our own to
// the same Xvfb. Then the CPU an idle agentrun spends per minute with its
// tick thread running.
//
// BENCH_UPDATES (default 2000) and BENCH_IDLE_SECONDS (default 10) scale the
// run down.
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/services/meter.h"
#include "bench_agent.h"
#include "bench_support.h"
#include "xvfb.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Microseconds per call of op over n calls.
template <class F>
double per_call_us(int n, F op) {
    auto start = clock_type::now();
    for (int i = 0; i < n; ++i) op(i);
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count() / n;
}

}  // namespace

int main() {
    const int updates = bench::env_int("BENCH_UPDATES", 2000);
    const int idle_seconds = bench::env_int("BENCH_IDLE_SECONDS", 10);

    kvetest::Xvfb server;
    if (!server.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }

    // The yardstick: the bar's area filled and synced on our own window.
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no connection to %s\n", server.display().c_str());
        return 1;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 325, 120, 0, 0, 0xC0C0C0);
    XMapWindow(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSync(d, False);
    double fill_us = per_call_us(updates, [&](int i) {
        XSetForeground(d, gc, i & 1 ? 0x000080 : 0xC0C0C0);
        XFillRectangle(d, w, gc, 26, 42, 272, 24);
        XSync(d, False);
    });

    // The meter: the percentage climbs and falls so that blocks change.
    if (TOOLS_meter_start("Installing Qvarno/Pellaro File Package") != 0) {
        std::fprintf(stderr, "no progress window (libgaugebar.so beside the program?)\n");
        return 1;
    }
    double update_us = per_call_us(updates, [](int i) {
        int step = i % 200;
        TOOLS_meter_update(step < 100 ? step : 199 - step);
    });
    TOOLS_meter_close();
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XCloseDisplay(d);

    std::printf("meter update (text + level, synced): %8.1f us\n", update_us);
    std::printf("XFillRectangle 272x24 + XSync:       %8.1f us\n", fill_us);
    std::printf("ratio:                               %8.2f\n", update_us / fill_us);

    // An idle agent with its tick thread at the normal period.
    kvetest::AgentProcess& agent = bench::started_agent();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
    double before = bench::cpu_seconds(agent.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));  // the measuring interval
    double spent = bench::cpu_seconds(agent.pid()) - before;
    std::printf("idle agentrun CPU:                   %8.3f ms per minute (measured over %d s)\n",
                spent * 1000.0 * 60.0 / idle_seconds, idle_seconds);
    return 0;
}
