/*
 * Gives the package engine the agent's sleep, progress counters, program runner and log, then
 * gives the file transfer the package-stream send and install sides, both in one call.
 */
#include "agent/packages/engine_hooks.h"

#include "agent/base/log.h"
#include "agent/base/progress.h"
#include "agent/base/thr.h"
#include "agent/machine/program_run.h"
#include "agent/packages/package_transfer.h"
#include "agent/transfer/file_transfer.h"
#include "package/context/hooks.h"

namespace {

// A null text from the engine is logged as an empty line.
void log_text(const char* text) { log_note(text ? text : ""); }

}  // namespace

void packages_install_engine_hooks() {
    fp_agent_hooks hooks;
    hooks.thr_sleep = thr_sleep;
    hooks.misc_set_expected = misc_set_expected;
    hooks.misc_add_received = misc_add_received;
    hooks.mp_run_program = mp_run_program;
    hooks.agent_log_text = log_text;
    fp_set_agent_hooks(hooks);

    xfer_package_road road;
    road.send = fpstream_send;
    road.recv_install = fpstream_recv_install;
    cmd_set_package_road(road);
}
