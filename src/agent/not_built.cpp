// Services of the agent that this build does not have yet: the package-stream
// requests. They keep the agent whole without them.
#include "agent/request_loop.h"

// Package-stream requests 301 to 305 answer as unknown commands.
int32_t KOVALrecv_fpstream(connection_record* c, request_record* r) { return fts_unknown_command(c, r); }
