// Services of the platform part of the agent that start-up, the accept loop
// and the exit path call: network start-up, shut-down, the machine identifier,
// the progress meter's counters, the tick thread, the address update and the
// remote command.
#pragma once

#include <cstdint>

// Starts the network layer; 0 on success.
int mp_net_startup();
// Shuts the machine down (reboot 1: restart); 0 when the request went out.
int mp_shutdown_system(int reboot);
// Establishes the machine identifier; negative on failure.
int misc_machine_id();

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
