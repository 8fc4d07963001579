#include "agent/conn/allowed_peers.h"

#include <optional>
#include <string>

#include "agent/base/config.h"
#include "agent/base/config_peers.h"
#include "agent/base/log.h"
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

// Compared as written: an address, and any other number, which the resolver
// would read as some address the entry does not show (010.0.0.1 as 8.0.0.1;
// 0x7f.0.0.1, 2130706433 or 127.1 as 127.0.0.1).
bool compared_as_written(const std::string& entry) {
    const peer_entry_form form = allowed_peer_form(entry);
    return form == peer_entry_form::dotted_address || form == peer_entry_form::other_number;
}

}  // namespace

int secure_peer_allowed(connection_record* c) {
    const auto address = c ? peer_address(*c) : std::nullopt;
    if (!address) return -1;
    const std::string peer = plat::net::dotted(*address);
    config_record* cfg = config_get();
    if (!cfg) return -1;
    bool any = false;
    for (std::size_t i = 0; i < cfg->AllowedPeer.size(); ++i) {
        const std::string& entry = cfg->AllowedPeer[i];
        if (entry.empty()) continue;
        any = true;
        std::string text;
        // Only host names are looked up: a number is never resolved, lest it
        // admit a peer that the entry does not show.
        if (compared_as_written(entry)) {
            text = entry;
        } else if (const auto a = plat::net::resolve_ipv4(entry)) {
            peer_names_set(i, a);
            text = plat::net::dotted(*a);
        } else {
            peer_names_set(i, std::nullopt);
            log_warning("Unable to resolve hostname of Allowed Peer !");
            text = "0.0.0.0";
        }
        if (text == peer) return 0;
    }
    if (any) return -1;
    return admit_without_entries(*cfg) ? 0 : -1;
}

bool peer_may_be_admitted(uint32_t address) {
    config_record* cfg = config_get();
    if (!cfg) return false;
    const std::string peer = plat::net::dotted(address);
    bool any = false;
    for (const std::string& entry : cfg->AllowedPeer) {
        if (entry.empty()) continue;
        any = true;
        if (entry == peer) return true;
    }
    if (!any) return admit_without_entries(*cfg);
    return peer_names_hold(address);
}
