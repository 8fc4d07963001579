// Temporary stand-ins until state, log, configuration and program runs land; delete on merge.
// (State, configuration and log have landed; what remains: program runs,
// machine identifier, progress meter, tick thread, address update, and the
// handlers of later work.)
//
// Each definition below is the smallest plausible behaviour of a routine that
// another part of the agent provides, so that the agent links and runs.
#include "agent/mp_platform.h"
#include "agent/request_loop.h"

// ---- platform part -----------------------------------------------------------
void misc_add_received(int32_t) {}
void misc_reset_received() {}
void misc_reset_expected() {}
int misc_tick_start() { return 0; }
void misc_tick_stop() {}
int misc_update_ip() { return 0; }
int misc_remote_exec() { return 0; }

// ---- handlers of later work: unknown commands until they land -------------------
#define KVE_STAND_IN(name) \
    int32_t name(connection_record* c, request_record* r) { return fts_unknown_command(c, r); }
KVE_STAND_IN(KOVALrecv_fpstream)
#undef KVE_STAND_IN
