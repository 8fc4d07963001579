/*
 * Holds the engine's calls into the linking program as a process-wide set of atomic function
 * pointers, each of which starts at a default that does nothing or only the minimum.
 * fp_set_agent_hooks overwrites all five slots, and each fp_ wrapper loads its slot and calls it.
 * Because each slot is stored separately, a call made while the table is being set may see some
 * old and some new hooks.
 */
#include "package/context/hooks.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>

namespace {

void default_thr_sleep(int seconds) {
    // Zero or a negative count only yields the processor.
    if (seconds < 1) sched_yield();
    else sleep(unsigned(seconds));
}
void default_set_expected(int32_t, int) {}
void default_add_received(int32_t) {}
int default_run_program(const char*, const char*, const char* const*, int) { return -1; }
void default_agent_log(const char*) {}

struct hook_slots {
    std::atomic<void (*)(int)> thr_sleep{default_thr_sleep};
    std::atomic<void (*)(int32_t, int)> set_expected{default_set_expected};
    std::atomic<void (*)(int32_t)> add_received{default_add_received};
    std::atomic<int (*)(const char*, const char*, const char* const*, int)> run_program{default_run_program};
    std::atomic<void (*)(const char*)> agent_log{default_agent_log};
};
hook_slots g_hooks;

}  // namespace

void fp_set_agent_hooks(const fp_agent_hooks& h) {
    // Every slot is rewritten, so a later call with a null field restores the default rather than
    // keeping an earlier hook.
    g_hooks.thr_sleep = h.thr_sleep ? h.thr_sleep : default_thr_sleep;
    g_hooks.set_expected = h.misc_set_expected ? h.misc_set_expected : default_set_expected;
    g_hooks.add_received = h.misc_add_received ? h.misc_add_received : default_add_received;
    g_hooks.run_program = h.mp_run_program ? h.mp_run_program : default_run_program;
    g_hooks.agent_log = h.agent_log_text ? h.agent_log_text : default_agent_log;
}

// The relaxed load makes only the pointer itself atomic; it orders nothing else.
void fp_thr_sleep(int seconds) { g_hooks.thr_sleep.load(std::memory_order_relaxed)(seconds); }
void fp_set_expected(int32_t size, int compressed) {
    g_hooks.set_expected.load(std::memory_order_relaxed)(size, compressed);
}
void fp_add_received(int32_t bytes) { g_hooks.add_received.load(std::memory_order_relaxed)(bytes); }
int fp_run_program(const char* program, const char* extra, const char* const* argv, int async) {
    return g_hooks.run_program.load(std::memory_order_relaxed)(program, extra, argv, async);
}
void fp_agent_log(const char* text) { g_hooks.agent_log.load(std::memory_order_relaxed)(text); }
