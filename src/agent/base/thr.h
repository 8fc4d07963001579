// Waiting and giving way (thr_sleep), and a small package of cooperative
// threads: each has its own stack, runs until it calls thr_sleep or thr_exit,
// and is scheduled round-robin by thr_schedule. The package's state belongs to
// the operating-system thread that uses it; the agent creates no cooperative
// thread, so there thr_sleep only sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <ucontext.h>

using thr_entry = int (*)(void* arg);

struct thr_record {
    thr_entry entry = nullptr;
    void* arg = nullptr;
    std::string name;
    int state = 0;  // 0 new, 1 started, 2 finished
    ucontext_t scheduler{};  // where thr_sleep and thr_exit return to
    ucontext_t context{};    // where the thread continues
    void* stack = nullptr;   // counted
    std::size_t stack_size = 0;
    uint32_t saved_error = 0;  // the thread's last error while it is switched out
    int result = 0;            // what the entry returned
    const void* scheduler_stack = nullptr;  // the scheduler's stack, for the address sanitizer
    std::size_t scheduler_stack_size = 0;
    thr_record* next = nullptr;
};

// Sleeps seconds. Called inside a cooperative thread, then hands control to
// the scheduler (seconds < 1: after giving up the rest of the time slice) and
// resumes with the thread's own last error; seconds < 1 outside one returns
// at once.
void thr_sleep(int seconds);

// A new thread (state 0) at the head of the ring; nullptr without memory.
thr_record* thr_create(thr_entry entry, std::size_t stack_size, const char* name, void* arg);
// Ends the calling cooperative thread; the scheduler frees it when it next
// picks it. Its stack is unwound by an exception that the thread's code must
// let pass (no catch (...) that swallows it, no noexcept frame on the way).
// Outside a cooperative thread it does nothing. An entry that returns ends
// its thread the same way.
void thr_exit();
// Runs the next thread in the ring until it gives way; frees a finished one.
// Returns the number of threads left (0 at once when there are none).
int thr_schedule();
// This operating-system thread's number of cooperative threads.
int thr_count();
// Drops this operating-system thread's cooperative threads, finished or not
// (one not finished is freed without unwinding its stack), so that the thread
// starts other work with none. Never from inside a cooperative thread.
void thr_reset();
