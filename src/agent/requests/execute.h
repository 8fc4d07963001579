// Running a program for the peer (request 23): started and left, or waited
// for, with or without a time limit.
#pragma once

#include <cstdint>

#include "agent/conn/connection.h"
#include "agent/wire/message.h"

// How long past a TIMED limit the agent still waits for the program.
inline constexpr int SRV_TIMED_GRACE_SECONDS = 2;

int32_t srv_execute(connection_record* c, const request_record& r);
