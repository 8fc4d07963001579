// The package-stream requests (301 to 305): packages sent to this agent and
// installed by the package engine as they arrive.
#pragma once

#include <cstdint>

#include "agent/conn/connection.h"
#include "agent/wire/message.h"

int32_t KOVALrecv_fpstream(connection_record* c, const request_record& r);
