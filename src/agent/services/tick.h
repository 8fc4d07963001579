// The tick thread and the progress meter it drives. It wakes every 2 seconds
// (KVE_TICK_MS in tests), runs the periodic address update when it is due,
// and keeps the progress window up to date while a package arrives
// (agent/base/progress.h counts what arrives).
#pragma once

#include <cstdint>

#include "agent/base/progress.h"

// Starts the tick thread (once; a failure is logged and the agent runs on).
int misc_tick_start();
// Wakes the thread and waits for it. An address update still running after a
// grace period has its connections shut down. 0 once the thread has ended,
// -1 when it did not end in time (it is then left running).
int misc_tick_stop();
// The thread's body.
void misc_tick_thread();
// True on the tick thread once it has been told to stop: what it is doing
// (the tries of an address update) gives up rather than starting again.
bool misc_tick_stopping();

// The meter, used by the tick thread.
int misc_meter_open(const char* title);
// Shows the progress of received of expected bytes; -1 asks for the meter to
// be closed (transfer complete, or stalled).
int misc_meter_step(int32_t received, int32_t expected);
int misc_meter_close();

// One tick's work after a sleep: the periodic update check, then the meter.
// The thread calls it; tests call it directly instead of waiting.
void misc_tick_once();
// The tick period in milliseconds: KVE_TICK_MS when set to a positive number,
// else 2000.
int misc_tick_period_ms();

// For tests: the routine that runs the periodic address update (nullptr:
// misc_update_ip), and the thread's state back to its start.
void misc_tick_set_update_routine(int (*routine)());
void misc_tick_reset();
bool misc_meter_is_open();
