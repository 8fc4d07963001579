// The addresses that the host-name AllowedPeer entries give, kept fresh by a
// thread of their own, so that the accept loop judges each new connection by
// its address without ever waiting on a look-up, and a server whose name
// moves to another address is known by it again within a round.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/net.h"

// A round looks every host-name entry up at least this often.
inline constexpr int PEER_NAMES_REFRESH_SECONDS = 30;
// A round waits for each look-up at most this long; one that takes longer
// keeps the entry's last address and goes on alone, its answer taken by the
// next round.
inline constexpr int PEER_NAME_LOOKUP_SECONDS = 5;

// What entry's name gave when last looked up (nullopt: no address).
void peer_names_set(std::size_t entry, std::optional<plat::net::ipv4> address);
// True when some entry's name last gave address.
bool peer_names_hold(plat::net::ipv4 address);

// Starts the thread of the rounds for the configuration's host-name entries
// (none: no thread): the first round at once, then one at least every
// PEER_NAMES_REFRESH_SECONDS.
void peer_names_start();
// Asks for a round now: the thread takes it at once, but never sooner than
// a second after the last one ended.
void peer_names_refresh_soon();
// Ends the thread; look-ups still under way finish on their own threads,
// which hold nothing of the agent's.
void peer_names_stop();
