#include "agent/machine/startup.h"

int mp_net_startup() {
    // BSD sockets need no start-up call, so there is no failure to report.
    return 0;
}

int mp_net_cleanup(int) { return 0; }

int mp_failed_op_hook(long) { return 0; }
