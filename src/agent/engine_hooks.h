// Where the package engine and the communication library reach the agent:
// their hook tables, filled once at start-up with the agent's yield, progress
// counters, program runner, log, socket close, reserved-port bind and the
// stream time limit of the configuration.
#pragma once

void packages_install_engine_hooks();
