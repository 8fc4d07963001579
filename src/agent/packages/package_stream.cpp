#include "agent/packages/package_stream.h"

#include "agent/conn/messages.h"

// Until package streams are received, their requests answer as unknown ones.
int32_t KOVALrecv_fpstream(connection_record* c, const request_record&) { return sock_refuse_unknown(c); }
