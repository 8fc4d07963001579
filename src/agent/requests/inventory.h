// What the peer asks about this machine: its description (request 32), its
// identifier (35), and the object identifier the server gives it (36).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/conn/connection.h"
#include "agent/wire/message.h"

// The longest object identifier the configuration keeps.
inline constexpr std::size_t SRV_OBJECT_ID_MAX = 99;

int32_t srv_system_info(connection_record* c, const request_record& r);
int32_t srv_get_machine_id(connection_record* c, const request_record& r);
int32_t srv_set_client_object_id(connection_record* c, const request_record& r);
