// The requests that keep a session going or end it: ping (24), a note for
// the log (19), memory use (21), goodbye (9), goodbye and stop (13), stop
// and shut down (33), and the answer to any code this agent does not serve.
#pragma once

#include <cstdint>

#include "agent/conn/connection.h"
#include "agent/wire/message.h"

int32_t srv_ping(connection_record* c, const request_record& r);
int32_t srv_log_message(connection_record* c, const request_record& r);
int32_t fts_mem_usage(connection_record* c, const request_record& r);
int32_t fts_goodbye(connection_record* c, const request_record& r);
int32_t fts_goodbye_stop(connection_record* c, const request_record& r);
int32_t fts_stop_shutdown(connection_record* c, const request_record& r);
int32_t fts_unknown_command(connection_record* c, const request_record& r);
