// The log lines of a file transfer: its start, with the names and the
// transfer's flags, and its statistics at the end.
#pragma once

#include "agent/wire/counters.h"

void log_send_start(int msg_x, int msg_y, int flags);
void log_recv_start(int msg_x, int msg_y, int flags);
// Transfer statistics of a send / receive: the counters, the two names, the
// elapsed seconds and the transfer's flags.
void log_send_stats(const transfer_counters& tc, int msg_x, int msg_y, double seconds, int flags);
void log_recv_stats(const transfer_counters& tc, int msg_x, int msg_y, double seconds, int flags);
