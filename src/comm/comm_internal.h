// Library-internal entry points shared between the sources of src/comm.
#pragma once

#include <sys/uio.h>

#include "comm/comm.h"

// Writes what it can of the vector: bytes written (at least 1) or -1 with a
// comm code (68 when nothing could be written now).
long transport_sendv(comm_context* ctx, const iovec* iov, int count, int* err);

// The next message for a channel: its queue first, then the connection.
comm_message* comm_channel_take(comm_channel* ch, int* err);

// A message read for the channel target on ctx goes to the end of that
// channel's queue (within its bounds; a message beyond them, or for a channel
// that does not exist, is freed). The head of a channel's queue, or NULL.
void comm_channel_enqueue(comm_context* ctx, comm_message* m);
comm_message* comm_channel_dequeue(comm_channel* ch);

// Frees the RPC layer's set-aside replies of a channel.
void rpc_free_set_aside(comm_channel* ch);
