// Telling the distribution side where this agent can be reached: the address
// update (a remote script run on the distribution server, or a login to the
// relay KDLX), its due test, and the remote command run once at start-up.
//
// The outcome is written back into the configuration file's [TCPIPAGENT]
// section: "LinkStatus" GOOD or BAD, and after a success "UpdateIPDate" and
// "UpdateIPStamp", the stamp keeping updates at least UpdateIPInterval minutes
// apart.
#pragma once

#include <string>

#include "agent/base/log_levels.h"

struct connection_record;

// The relay's port, whatever port the agent itself listens on.
inline constexpr int RELAY_PORT = 6542;

// 0 when an update is due, -1 when not. Fills time_text with the local time
// in asctime form (with its line end) and stamp_text with the minutes since
// 1970 in decimal, as they are written after a success.
int misc_update_due(std::string& time_text, std::string& stamp_text);

// Runs the address update when it is due: 0 success or not due; -1 relay
// login failed or the remote script did not run; -2 no connection or no
// client name; -3 the verdict file not fetched or not opened; -4 the verdict
// was not "OK"; -5 own address unknown. The result of the last attempt.
// give_up (may be null) is asked before every try after the first: true
// ends the tries (the agent is stopping). The reason of each failed try (the
// server's own, or why it was not reached) is logged at failure_level:
// LOG_WARNING, or LOG_FAILED where the failure ends the start.
int misc_update_ip(bool (*give_up)() = nullptr, int failure_level = LOG_WARNING);

// Logs in to the relay on server:port. 0 when the relay accepted, else -1,
// its reason logged at failure_level.
int misc_relay_login(const std::string& server, int port, int failure_level = LOG_WARNING);

// Runs "agent_ex" on CMDRemoteHost when CMDRemoteExec begins with S or s,
// then marks it "COMPLETE" in the file. 0, or -1 when it did not run (a
// warning says why).
int misc_remote_exec();

// Logs text (when given) at level, releases conn (when given) and returns
// result.
int misc_fail_release(connection_record* conn, int result, const char* text, int level = LOG_WARNING);
