// The file transfer requests: a file sent to this agent (1) and a file
// fetched from it (2).
#pragma once

#include <cstdint>

#include "agent/conn/connection.h"
#include "agent/wire/message.h"

int32_t fts_recv_file(connection_record* c, const request_record& r);
int32_t fts_send_file(connection_record* c, const request_record& r);
