/*
 * Hands the package engine and the communication library their hook tables, filled with agent
 * functions. Most entries point straight at agent routines. A few point at small adapters here
 * that absorb a null pointer or a missing configuration.
 */
#include "agent/engine_hooks.h"

#include "agent/agent_init.h"
#include "agent/agent_log.h"
#include "agent/config.h"
#include "agent/connection.h"
#include "agent/misc_tick.h"
#include "agent/mp_run.h"
#include "agent/thr.h"
#include "comm/comm.h"
#include "package/hooks.h"

namespace {

// A null text is logged as an empty string, so the log call always gets a valid pointer.
void log_text(const char* text) { agent_log(0x8002, 925, text ? text : ""); }

void add_received(int bytes) { misc_add_received(bytes); }

// A null port gives -1 instead of being dereferenced.
int bind_below(int* port) { return port ? init_bind_below(*port) : -1; }

int packet_timeout() {
    const config_record* cfg = config_get();
    // Without a configuration record the stream time limit falls back to 600.
    return cfg ? cfg->BDTCommPacketTimeout : 600;
}

}  // namespace

void packages_install_engine_hooks() {
    fp_agent_hooks engine;
    engine.thr_sleep = thr_sleep;
    engine.misc_set_expected = misc_set_expected;
    engine.misc_add_received = misc_add_received;
    engine.mp_run_program = mp_run_program;
    engine.agent_log_text = log_text;
    fp_set_agent_hooks(engine);

    // The communication table reaches misc_add_received through the add_received adapter above.
    comm_agent_hooks comm;
    comm.thr_sleep = thr_sleep;
    comm.misc_add_received = add_received;
    comm.sock_close_linger = sock_close_linger;
    comm.init_bind_below = bind_below;
    comm.bdt_comm_packet_timeout = packet_timeout;
    comm_set_agent_hooks(comm);
}
