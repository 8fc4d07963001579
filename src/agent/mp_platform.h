// Services of the platform part of the agent that start-up, the accept loop
// and the exit path call: network start-up, shut-down, the machine identifier,
// the progress meter's counters, the tick thread, the address update and the
// remote command.
#pragma once

#include <cstdint>

#include "agent/machine_id.h"
#include "agent/misc_tick.h"
#include "agent/misc_update.h"
#include "agent/mp_run.h"
