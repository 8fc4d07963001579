#include "agent/base/thr.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <sched.h>

#include "agent/base/log.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "toollib/toollib.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define KVE_FIBER_START(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define KVE_FIBER_FINISH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#else
#define KVE_FIBER_START(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define KVE_FIBER_FINISH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#endif

namespace {

// Each operating-system thread has its own ring: switching to a scheduler
// that lives on another thread's stack would be fatal.
thread_local thr_record* t_head = nullptr;
thread_local thr_record* t_current = nullptr;
thread_local int t_count = 0;

// The smallest stack a thread gets: a few KiB is far too small for this code.
constexpr std::size_t kMinStack = 256 * 1024;

// Thrown by thr_exit and caught at the bottom of the thread's stack, so that
// every object on the way is destroyed.
struct thr_exit_unwind {};

void thr_start() {
    thr_record* self = t_current;
    KVE_FIBER_FINISH(nullptr, &self->scheduler_stack, &self->scheduler_stack_size);
    plat::set_last_error(self->saved_error);
    try {
        self->result = self->entry(self->arg);
    } catch (const thr_exit_unwind&) {
    }
    // Returning from the entry ends the thread as thr_exit does.
    self->state = 2;
    KVE_FIBER_START(nullptr, self->scheduler_stack, self->scheduler_stack_size);  // this stack is done
    swapcontext(&self->context, &self->scheduler);
}

// From the scheduler into a thread, back when the thread gives way.
void run_thread(thr_record* t) {
    void* fake_stack = nullptr;
    KVE_FIBER_START(&fake_stack, t->stack, t->stack_size);
    swapcontext(&t->scheduler, &t->context);
    KVE_FIBER_FINISH(fake_stack, nullptr, nullptr);
}

void sleep_for_ms(int64_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // Rounded up: poll's whole milliseconds must never end the sleep early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        int step = left.count() > 1000000 ? 1000000 : int(left.count());
        plat::sleep_ms(step);
    }
}

void free_record(thr_record* t) {
    counted_free(t->stack, t->stack_size);
    delete t;
}

}  // namespace

void thr_sleep(int seconds) {
    thr_record* self = t_current;
    const bool cooperative = t_count >= 1 && self && self->state == 1;
    if (seconds >= 1) sleep_for_ms(int64_t(seconds) * 1000);
    // A sleep of 0 gives way to the cooperative threads: without any there
    // is nobody to give way to.
    else if (!cooperative) return;
    else sched_yield();
    if (!cooperative) return;
    self->saved_error = plat::last_error();
    void* fake_stack = nullptr;
    KVE_FIBER_START(&fake_stack, self->scheduler_stack, self->scheduler_stack_size);
    swapcontext(&self->context, &self->scheduler);
    KVE_FIBER_FINISH(fake_stack, &self->scheduler_stack, &self->scheduler_stack_size);
    plat::set_last_error(self->saved_error);
}

thr_record* thr_create(thr_entry entry, std::size_t stack_size, const char* name, void* arg) {
    auto* t = new (std::nothrow) thr_record;
    if (!t) {
        log_error(ENOMEM, 543);
        return nullptr;
    }
    t->entry = entry;
    t->arg = arg;
    if (name) t->name = name;
    t->stack_size = stack_size < kMinStack ? kMinStack : stack_size;
    t->stack = counted_alloc(t->stack_size, 1);
    if (!t->stack) {
        delete t;
        log_error(ENOMEM, 543);
        return nullptr;
    }
    t->next = t_head;
    t_head = t;
    ++t_count;
    return t;
}

void thr_exit() {
    thr_record* self = t_current;
    if (!self || self->state != 1) return;
    throw thr_exit_unwind{};
}

int thr_schedule() {
    if (t_count == 0) return 0;
    thr_record* t = t_current && t_current->next ? t_current->next : t_head;
    t_current = t;
    switch (t->state) {
        case 0:
            t->state = 1;
            getcontext(&t->context);
            t->context.uc_stack.ss_sp = t->stack;
            t->context.uc_stack.ss_size = t->stack_size;
            t->context.uc_link = nullptr;
            makecontext(&t->context, thr_start, 0);
            run_thread(t);
            break;
        case 1:
            run_thread(t);
            break;
        default: {
            thr_record** link = &t_head;
            while (*link && *link != t) link = &(*link)->next;
            if (*link) *link = t->next;
            t_current = nullptr;
            --t_count;
            free_record(t);
            break;
        }
    }
    return t_count;
}

int thr_count() { return t_count; }

void thr_reset() {
    while (thr_record* t = t_head) {
        t_head = t->next;
        free_record(t);
    }
    t_current = nullptr;
    t_count = 0;
}
