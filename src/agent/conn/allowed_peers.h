// The allowed peers of the accepting side: the check made on a peer's hello,
// and the quick judgement made the moment a connection is accepted, before
// any hello, of whether an entry may admit the peer's address at all.
#pragma once

#include <cstdint>

struct connection_record;

// 0 when the connection's peer is allowed, -1 when it is refused. With no
// AllowedPeer entry every peer is allowed, unless lines of the configuration
// speak of peers that are not read (then nobody is).
int secure_peer_allowed(connection_record* c);

// Whether an AllowedPeer entry may admit a peer at address (IPv4, host
// order): numbers are compared as written, host names by the address they
// gave when last looked up (peer_names.h, and at every hello). Never waits
// on a look-up.
bool peer_may_be_admitted(uint32_t address);
