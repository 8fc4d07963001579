// The addresses that the host-name AllowedPeer entries give, kept fresh by a
// thread of their own: the accept loop judges each new connection by its
// address without ever waiting on a look-up, a hello is judged by what the
// thread holds (never by a look-up of its own), and a server whose name
// moves to another address is known by it again within a round.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/net.h"

// A round looks every host-name entry up at least this often.
inline constexpr int PEER_NAMES_REFRESH_SECONDS = 30;
// A round ends once its look-ups have, or after this long; one that takes
// longer keeps the entry's last address and goes on alone, its answer taken
// when it comes (no round asks again while it is under way). A hello waits
// for a round at most this long too.
inline constexpr int PEER_NAME_LOOKUP_SECONDS = 5;

// What an entry's name gave when last looked up.
struct peer_name {
    bool answered = false;                   // a look-up of it has ended
    std::optional<plat::net::ipv4> address;  // what the last one gave (none: the name did not resolve)
};
peer_name peer_names_get(std::size_t entry);
// True when some entry's name last gave address.
bool peer_names_hold(plat::net::ipv4 address);

// Starts the thread of the rounds for the configuration's host-name entries
// (none: no thread): the first round at once, then one at least every
// PEER_NAMES_REFRESH_SECONDS. Each look-up's answer is taken the moment it
// comes, whatever the other names of its round do. A round starts its
// look-ups in turn, the name looked up longest ago first; a name whose
// look-up could not get a thread is the first that the next round tries,
// and that round is asked for at once (a second later), so that with only a
// thread or two to spare no name is passed over for good, the last entry's
// as the first's. Look-ups that hang hold their threads until the resolver
// gives up, so then each name waits for those ahead of it. KVE_PEER_LOOKUP_THREADS (tests only), a
// number of 1 or more read as the rounds are set up, bounds the look-ups under
// way at once: one beyond it goes as one that could not get a thread.
void peer_names_start();
// Asks for a round now, without waiting for it: the thread starts it at
// once, but never sooner than a second after the last one started, so that
// however many ask, there is a round a second at most; a name whose look-up
// is still under way is not asked again. Without the thread (never started,
// or no thread could be made) the caller starts the round's look-ups itself
// from the configuration's entries, paced alike.
void peer_names_refresh_soon();
// For a hello from an address the entries do not hold: asks for a round
// (as peer_names_refresh_soon) and, unless one ended less than a second ago,
// waits until some name gives the address, or the round under way or the
// next ends, at most PEER_NAME_LOOKUP_SECONDS; once the thread is stopped,
// returns at once.
void peer_names_await(plat::net::ipv4 address);
// Ends the thread; look-ups still under way finish on their own threads,
// which hold nothing of the agent's.
void peer_names_stop();
