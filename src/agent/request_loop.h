// The request loop that serves one accepted connection, the command table it
// dispatches through, and the small handlers that live beside it.
#pragma once

#include <cstdint>
#include <string>

#include "agent/connection.h"
#include "agent/protocol.h"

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

// TEMP directory + ("/" unless it ends in a separator) + name; "" when there
// is no TEMP directory.
std::string fts_flag_path(const std::string& name);

// Connection threads: counted while they run, so that the exit path can wait
// for them (with a bound) before the state they use goes away.
void fts_thread_started();
void fts_thread_finished();
// True when every connection thread finished within the bound.
bool fts_threads_wait(int seconds);
int fts_threads_running();

// Handlers of this loop.
int32_t fts_recv_file(connection_record* c, const request_record& r);
int32_t fts_send_file(connection_record* c, const request_record& r);
int32_t fts_mem_usage(connection_record* c, const request_record& r);
int32_t fts_goodbye(connection_record* c, const request_record& r);
int32_t fts_goodbye_stop(connection_record* c, const request_record& r);
int32_t fts_stop_shutdown(connection_record* c, const request_record& r);
int32_t fts_unknown_command(connection_record* c, const request_record& r);

// Handlers built beside the loop by the server-side, file-transfer and
// package-stream work.
int cmd_recv_file(connection_record* c, const request_record& r, int32_t flags);
int cmd_send_file(connection_record* c, const std::string& source, const std::string& destination, int32_t flags);
int32_t srv_execute(connection_record* c, const request_record& r);
int32_t srv_remove(connection_record* c, const request_record& r);
int32_t srv_chmod(connection_record* c, const request_record& r);
int32_t srv_log_message(connection_record* c, const request_record& r);
int32_t srv_stat(connection_record* c, const request_record& r);
int32_t srv_ping(connection_record* c, const request_record& r);
int32_t srv_temp_name(connection_record* c, const request_record& r);
int32_t srv_dir_list(connection_record* c, const request_record& r);
int32_t srv_mkdir(connection_record* c, const request_record& r);
int32_t srv_system_info(connection_record* c, const request_record& r);
int32_t srv_get_machine_id(connection_record* c, const request_record& r);
int32_t srv_set_client_object_id(connection_record* c, const request_record& r);
int32_t KOVALrecv_fpstream(connection_record* c, const request_record& r);
