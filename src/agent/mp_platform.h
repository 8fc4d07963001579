// Services of the platform part of the agent that start-up, the accept loop
// and the exit path call: network start-up, shut-down, the machine identifier,
// the progress meter's counters, the tick thread, the address update and the
// remote command.
#pragma once

#include <cstdint>

#include "agent/machine_id.h"
#include "agent/mp_run.h"

// Progress meter.
void misc_add_received(int32_t bytes);
void misc_reset_received();
void misc_reset_expected();

// Tick thread: start it; stop clears its run flag and joins it when it runs.
int misc_tick_start();
void misc_tick_stop();

// Address update and the remote command of start-up.
int misc_update_ip();
int misc_remote_exec();
