// The request loop that serves one accepted connection, and the command
// table it dispatches through; each handler is declared beside its own code.
#pragma once

#include <cstdint>

#include "agent/conn/connection.h"
#include "agent/wire/message.h"

using request_handler = int32_t (*)(connection_record*, const request_record&);

struct command_entry {
    int32_t code;
    request_handler handler;
};
// Ends with the entry of code 0, taken for every code not listed before it.
extern const command_entry command_table[];
request_handler command_lookup(int32_t code);

// Serves the connection until goodbye, stop, idle limit or a broken stream,
// then closes and frees it. counted: the caller already counted the
// connection with fts_conn_enter (the accept loop does, before it starts the
// connection's thread). Returns the code of the last request received.
int32_t fts_request_loop(connection_record* c, bool counted = false);

// The active-connection count and the CONNECT lock, changed under one mutex:
// enter counts a connection (taking the lock when it is the first), leave
// uncounts it (releasing the lock when it was the last; last code 13 raises
// the stop flag).
void fts_conn_enter();
void fts_conn_leave(int32_t last_code);
