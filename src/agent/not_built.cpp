// Services of the agent that this build does not have yet: the address
// update, the start-up remote command and the package-stream requests. They
// keep the agent whole without them and say so where an administrator asked
// for them.
#include <strings.h>

#include "agent/agent_log.h"
#include "agent/config.h"
#include "agent/mp_platform.h"
#include "agent/request_loop.h"

int misc_update_ip() {
    agent_log(0x8002, 925, "The address update is not available in this build.");
    return -1;
}

int misc_remote_exec() {
    config_record* cfg = config_get();
    if (cfg && !cfg->CMDRemoteExec.empty() && strcasecmp(cfg->CMDRemoteExec.c_str(), "COMPLETE") != 0)
        agent_log(0x8002, 925, "The start-up remote command is not available in this build; it was not run.");
    return 0;
}

// Package-stream requests 301 to 305 answer as unknown commands.
int32_t KOVALrecv_fpstream(connection_record* c, request_record* r) { return fts_unknown_command(c, r); }
