// Bringing the agent from a bare state record to a process that logs, knows
// its catalogues, TEMP directory and port, and listens; and undoing it.
#pragma once

#include <cstdint>

inline constexpr const char* AGENT_RELEASE_TEXT = "Release: 4.009 Build 01";

// 0 success (also when already initialised); -1 general failure; -5 TEMP
// directory unusable (everything cleaned up, state destroyed); -6 no message
// catalogue.
int agent_init(int listen, const char* log_path, int port);
int agent_cleanup();
// Port of the TCP service "kveagent", else 6543.
int init_service_port(int& port);
int init_listen(int port, int bind);
// A TCP socket bound to this host's own address at the highest free port from
// port down to 1025; the chosen port is written back. -1 on failure.
int init_bind_below(int& port);
