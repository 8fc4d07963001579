// The connecting side of the agent protocol: the connect and its hello,
// redirects, send groups, and the goodbye.
#pragma once

#include <string>

#include "agent/conn/connection.h"

// The port is the caller's (normally agent_state's port); a redirect answer
// gives back its port and none.
connection_record* sock_connect(const std::string& host, connect_limit& limit, int& redirect_port, int port);
// The same with the name the hello carries given (sock_connect sends the
// configuration's ClientName).
connection_record* sock_connect_named(const std::string& host, connect_limit& limit, int& redirect_port, int port,
                                      const std::string& client_name);
connection_record* sock_connect_redirect(const std::string& host, connect_limit& limit);
// The same at a port of the caller's choosing (the state's port stays as it is).
connection_record* sock_connect_redirect(const std::string& host, connect_limit& limit, int port);
// One send group over several hosts (a list ending in a null pointer), each
// connected as by sock_connect_redirect: a host that fails is logged and
// skipped, the others are chained in order through next_in_group, so that a
// message sent to the first goes to every one. The first record, or none
// when every host failed.
connection_record* sock_connect_group(const char* const* hosts, connect_limit& limit);
// The goodbye (13 with stop, else 9), sent to this record alone, and its
// answer; the record goes when its last user said goodbye. 0 or -1.
int sock_close(connection_record* c, int stop);
