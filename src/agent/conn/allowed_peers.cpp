#include "agent/conn/allowed_peers.h"

#include <optional>
#include <string>

#include "agent/base/config.h"
#include "agent/base/config_peers.h"
#include "agent/base/log.h"
#include "agent/base/log_flood.h"
#include "agent/conn/connection.h"
#include "agent/conn/peer_names.h"
#include "platform/net.h"

namespace {

// The peer's IPv4 address: the one its accept reported, else the socket's.
std::optional<plat::net::ipv4> peer_address(const connection_record& c) {
    if (c.accepted_peer) return c.accepted_peer;
    const auto who = plat::net::peer_of(c.wire.socket);
    if (!who || who->kind != plat::net::family::ipv4) return std::nullopt;
    return who->address;
}

// With no entry set: every peer, unless lines of the file speak of peers
// without being read; the administrator meant to name some, so nobody is
// admitted until they are written as the agent reads them.
bool admit_without_entries(const config_record& cfg) { return cfg.AllowedPeerUnread.empty(); }

// What the entries come to for one peer, by their values alone.
struct entries_seen {
    bool any = false;          // some entry has a value
    bool names = false;        // some entry is a host name
    bool as_written = false;   // an entry written as a number is the peer's address
};

// Numbers are compared as written, the whole value as stored: an address,
// and any other number, which the resolver would read as some address the
// entry does not show (010.0.0.1 as 8.0.0.1; 0x7f.0.0.1, 2130706433 or 127.1
// as 127.0.0.1), so it never matches. A value that is neither a number nor a
// host name (a NUL among its bytes, say) matches nothing and is never looked
// up, as the warning at start says.
entries_seen see_entries(const config_record& cfg, const std::string& peer) {
    entries_seen seen;
    for (const std::string& entry : cfg.AllowedPeer) {
        if (entry.empty()) continue;
        seen.any = true;
        switch (allowed_peer_form(entry)) {
        case peer_entry_form::dotted_address:
        case peer_entry_form::other_number:
            if (entry == peer) seen.as_written = true;
            break;
        case peer_entry_form::host_name: seen.names = true; break;
        case peer_entry_form::neither: break;
        }
    }
    return seen;
}

}  // namespace

int secure_peer_allowed(connection_record* c, round_wait wait) {
    const auto address = c ? peer_address(*c) : std::nullopt;
    if (!address) return -1;
    config_record* cfg = config_get();
    if (!cfg) return -1;
    const entries_seen seen = see_entries(*cfg, plat::net::dotted(*address));
    if (!seen.any) return admit_without_entries(*cfg) ? 0 : -1;
    if (seen.as_written) return 0;
    if (!seen.names) return -1;
    // The server's name may have moved to this address since the last round.
    if (!peer_names_hold(*address)) {
        if (wait == round_wait::bounded) peer_names_await(*address);
        else peer_names_refresh_soon();
    }
    for (std::size_t i = 0; i < cfg->AllowedPeer.size(); ++i) {
        const std::string& entry = cfg->AllowedPeer[i];
        if (entry.empty() || allowed_peer_form(entry) != peer_entry_form::host_name) continue;
        const peer_name name = peer_names_get(i);
        if (name.address == *address) return 0;
        if (name.answered && !name.address) {
            // Said at each hello that passes the entry: through the bound of
            // the lines of hosts no entry admits, lest a flood repeat it.
            log_flood_scope held;
            log_warning("Unable to resolve hostname of Allowed Peer !");
        }
    }
    return -1;
}

bool peer_may_be_admitted(uint32_t address) {
    config_record* cfg = config_get();
    if (!cfg) return false;
    const entries_seen seen = see_entries(*cfg, plat::net::dotted(address));
    if (!seen.any) return admit_without_entries(*cfg);
    return seen.as_written || (seen.names && peer_names_hold(address));
}
