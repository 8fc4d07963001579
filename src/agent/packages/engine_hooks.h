// Where the package engine reaches the agent: its hook table, filled once at
// start-up with the agent's yield, progress counters, program runner and log.
#pragma once

void packages_install_engine_hooks();
