#include "agent/conn/allowed_peers.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/conn/connection.h"
#include "platform/net.h"

namespace {

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_hex_digit(char ch) { return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// An entry written as a number in any form the resolver reads as an address:
// parts of decimal (or octal) digits or 0x and hexadecimal digits, separated
// by dots, as in 010.0.0.1, 0x7f.0.0.1, 2130706433 and 127.1.
bool written_as_number(std::string_view entry) {
    if (entry.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = entry.find('.', start);
        std::string_view part = entry.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            if (!std::all_of(part.begin() + 2, part.end(), is_hex_digit)) return false;
        } else if (!std::all_of(part.begin(), part.end(), is_digit)) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// What each host-name entry gave when last looked up, by entry: the accept
// loop reads it, the hellos' checks renew it.
class resolved_names {
public:
    void set(std::size_t entry, std::optional<plat::net::ipv4> address) {
        std::lock_guard lock(mutex_);
        addresses_[entry] = address;
    }
    bool holds(plat::net::ipv4 address) const {
        std::lock_guard lock(mutex_);
        return std::any_of(addresses_.begin(), addresses_.end(),
                           [address](const std::optional<plat::net::ipv4>& a) { return a == address; });
    }

private:
    mutable std::mutex mutex_;
    std::array<std::optional<plat::net::ipv4>, 100> addresses_{};
};

resolved_names& names() {
    static resolved_names n;
    return n;
}

// The peer's IPv4 address: the one its accept reported, else the socket's.
std::optional<plat::net::ipv4> peer_address(const connection_record& c) {
    if (c.accepted_peer) return c.accepted_peer;
    const auto who = plat::net::peer_of(c.wire.socket);
    if (!who || who->kind != plat::net::family::ipv4) return std::nullopt;
    return who->address;
}

// With no entry set: every peer, unless allowed peers were written where
// they are not read; the administrator meant to name some, so nobody is
// admitted until they are written as the agent reads them.
bool admit_without_entries(const config_record& cfg) { return cfg.AllowedPeerUnread.empty(); }

}  // namespace

bool secure_peer_any_configured() {
    config_record* cfg = config_get();
    if (!cfg) return false;
    return std::any_of(cfg->AllowedPeer.begin(), cfg->AllowedPeer.end(), [](const std::string& e) { return !e.empty(); });
}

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
        // An address is compared as written, never resolved: the resolver
        // would read 010.0.0.1 as octal (8.0.0.1), and 0x7f.0.0.1,
        // 2130706433 or 127.1 as 127.0.0.1, admitting a peer that the entry
        // does not show. Only host names are looked up.
        if (written_as_number(entry)) {
            text = entry;
        } else if (const auto a = plat::net::resolve_ipv4(entry)) {
            names().set(i, a);
            text = plat::net::dotted(*a);
        } else {
            names().set(i, std::nullopt);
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
        if (written_as_number(entry) && entry == peer) return true;
    }
    if (!any) return admit_without_entries(*cfg);
    return names().holds(address);
}

void allowed_peers_resolve() {
    config_record* cfg = config_get();
    if (!cfg) return;
    for (std::size_t i = 0; i < cfg->AllowedPeer.size(); ++i) {
        const std::string& entry = cfg->AllowedPeer[i];
        names().set(i, entry.empty() || written_as_number(entry) ? std::nullopt : plat::net::resolve_ipv4(entry));
    }
}
