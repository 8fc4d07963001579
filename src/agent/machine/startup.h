// The platform's part of start-up and exit: sockets need no start-up or
// clean-up here, and a failed operation needs no platform action; the calls
// stay so that start-up and exit read as on every platform.
#pragma once

int mp_net_startup();
int mp_net_cleanup(int flag);
int mp_failed_op_hook(long value);
