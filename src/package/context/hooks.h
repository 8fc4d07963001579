// Where the package engine reaches the program that links it. The engine sits
// below the agent and never includes it: the agent fills this table once at
// start-up (tests fill it with stubs). A slot left NULL keeps its default, so
// the engine also runs in a program that installs nothing.
#pragma once

#include <cstdint>

struct fp_agent_hooks {
    // The cooperative yield; default: sched_yield for 0, else a sleep.
    void (*thr_sleep)(int seconds) = nullptr;
    // Progress meter: the size a package announces (and whether its blocks
    // are compressed, so that fewer bytes arrive), and bytes as they arrive.
    // Defaults: nothing.
    void (*misc_set_expected)(int32_t size, int compressed) = nullptr;
    void (*misc_add_received)(int32_t bytes) = nullptr;
    // Runs a program hidden and returns its result (package scripts). Default:
    // -1, nothing is run.
    int (*mp_run_program)(const char* program, const char* extra, const char* const* argv, int async) = nullptr;
    // One free-form line for the agent's own log. Default: nothing.
    void (*agent_log_text)(const char* text) = nullptr;
};

void fp_set_agent_hooks(const fp_agent_hooks& hooks);

void fp_thr_sleep(int seconds);
void fp_set_expected(int32_t size, int compressed);
void fp_add_received(int32_t bytes);
int fp_run_program(const char* program, const char* extra, const char* const* argv, int async);
void fp_agent_log(const char* text);
