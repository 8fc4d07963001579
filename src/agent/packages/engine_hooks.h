// Where the package engine reaches the agent: its hook table, filled once at
// start-up with the agent's yield, progress counters, program runner and log;
// and where the file transfer reaches the package engine: the package road of
// a transfer with flag 0x10, handed in at the same time.
#pragma once

void packages_install_engine_hooks();
