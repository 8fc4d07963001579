// The allowed peers of the accepting side: the check made on a peer's hello,
// and the quick judgement made the moment a connection is accepted, before
// any hello, of whether an entry may admit the peer's address at all.
#pragma once

#include <cstdint>

struct connection_record;

// Whether a hello from an address that the entries do not hold may wait for
// a round of look-ups: on a connection's own thread it may, within the
// look-up bound; on the accept loop's only thread (one connection at a time)
// it never does, as every peer behind it would wait too.
enum class round_wait { bounded, never };

// 0 when the connection's peer is allowed, -1 when it is refused: allowed
// when its address is one that an entry names now. Entries written as
// numbers are compared as written, first; then host names by the addresses
// their look-ups last gave (peer_names.h): a hello makes no look-up of its
// own. For an address those do not hold, the hello asks for a round and,
// as wait says, waits for its address or the round within the look-up bound
// (none when one ended less than a second ago), or is judged at once; so
// that however many hellos a host makes, the names are looked up a round a
// second at most. An entry whose name gave no address at its last look-up
// is warned of as the check passes it, within the bound of the lines of
// hosts no entry admits (log_flood.h). A value that is neither a number nor
// a host name matches no peer. With no AllowedPeer entry every peer is
// allowed, unless lines of the configuration speak of peers that are not
// read (then nobody is).
int secure_peer_allowed(connection_record* c, round_wait wait = round_wait::bounded);

// Whether an AllowedPeer entry may admit a peer at address (IPv4 in network
// order, as the accept reports it): numbers are compared as written, host
// names by the address they gave when last looked up. Never waits on a
// look-up.
bool peer_may_be_admitted(uint32_t address);
