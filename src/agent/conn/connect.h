// The connecting side of the agent protocol: the connect and its hello,
// redirects, send groups, and the goodbye.
#pragma once

#include <string>

#include "agent/base/log_levels.h"
#include "agent/conn/connection.h"

// Every connect is told unreachable_level: the journal priority of the lines
// that say why the peer was not reached (not found, refused, unreachable,
// timed out, no hello, turned down). Only the caller knows what that means:
// LOG_WARNING where a server may be away (the next try comes), LOG_FAILED
// where the failure ends the start. A failure of this machine's own (no
// socket, a socket call that fails) is an error whoever asked.

// The port is the caller's (normally agent_state's port); a redirect answer
// gives back its port and none.
connection_record* sock_connect(const std::string& host, connect_limit& limit, int& redirect_port, int port,
                                int unreachable_level);
// The same with the name the hello carries given (sock_connect sends the
// configuration's ClientName).
connection_record* sock_connect_named(const std::string& host, connect_limit& limit, int& redirect_port, int port,
                                      const std::string& client_name, int unreachable_level);
// At agent_state's port, following one redirect.
connection_record* sock_connect_redirect(const std::string& host, connect_limit& limit, int unreachable_level);
// The same at a port of the caller's choosing (the state's port stays as it is).
connection_record* sock_connect_redirect_at(const std::string& host, connect_limit& limit, int port,
                                            int unreachable_level);
// One send group over several hosts (a list ending in a null pointer), each
// connected as by sock_connect_redirect: a host that fails is logged and
// skipped, the others are chained in order through next_in_group, so that a
// message sent to the first goes to every one. The first record, or none
// when every host failed.
connection_record* sock_connect_group(const char* const* hosts, connect_limit& limit, int unreachable_level);
// The goodbye (13 with stop, else 9), sent to this record alone, and its
// answer; the record goes when its last user said goodbye. 0 or -1 (a peer
// gone meanwhile is a warning: the work was done or failed before).
int sock_close(connection_record* c, int stop);
