/*
 * IPv4 naming on POSIX: dotted text is parsed or printed, names are resolved forward and backward
 * through getaddrinfo and getnameinfo, and the host name and service ports are looked up.
 * own_ipv4_choice picks the process's own address by rule: a name in the wlocalhost file first,
 * else the host name's address when it is not loopback, else the first non-loopback interface.
 * own_ipv4_for_connection can refine the last case with a connected socket's local address.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/file.h"

namespace plat::net {

namespace {

bool is_loopback(uint32_t net) { return (ntohl(net) >> 24) == 127; }

// The C calls read a text up to its first NUL: a name or address that holds
// one would be taken as its first part, a host other than the one given.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::optional<uint32_t> address_of(const std::string& name) {
    if (holds_nul(name)) return std::nullopt;
    // A dotted address skips the resolver altogether.
    if (auto a = parse_dotted(name)) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    // AF_INET hints make ai_addr a sockaddr_in; only the first result is used.
    const uint32_t found = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return found;
}

std::optional<uint32_t> first_interface_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) < 0) return std::nullopt;
    std::optional<uint32_t> found;
    // Interfaces are taken in getifaddrs's order, stopping at the first IPv4 one that is not
    // loopback.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (!is_loopback(a)) found = a;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

std::optional<ipv4> parse_dotted(const std::string& text) {
    if (holds_nul(text)) return std::nullopt;
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return a.s_addr;
}

std::optional<ipv4> resolve_ipv4(const std::string& host) {
    const auto a = address_of(host);
    // Only this public entry sets the last error; address_of itself sets none.
    if (!a) set_last_error(WSA_HOST_NOT_FOUND);
    return a;
}

std::optional<std::string> canonical_name(const std::string& host) {
    if (holds_nul(host)) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    // The given name is kept when the resolver returns no canonical one.
    std::string name = res->ai_canonname ? res->ai_canonname : host;
    freeaddrinfo(res);
    return name;
}

std::optional<std::string> peer_host_name(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char host[NI_MAXHOST] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
    // NI_NAMEREQD makes this fail instead of returning the numeric form when no name exists.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return std::nullopt;
    return std::string(host);
}

std::string dotted(ipv4 address) {
    in_addr a{};
    a.s_addr = address;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::optional<std::string> host_name() {
    char host[256] = {};
    // The last byte stays zero, so the text ends in a NUL even when the name is cut short.
    if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    return std::string(host);
}

std::optional<uint16_t> service_port(const char* name) {
    servent se{};
    servent* result = nullptr;
    char buf[1024];
    // The null protocol accepts any protocol; s_port is in network order.
    if (getservbyname_r(name, nullptr, &se, buf, sizeof buf, &result) != 0 || !result) return std::nullopt;
    return ntohs(uint16_t(result->s_port));
}

std::string wlocalhost_name() {
    // One read of at most 256 bytes; only its first line counts, with trailing blanks removed, and
    // an empty result means the file sets no rule.
    int fd = file_open("\\etc\\wlocalhost", OPEN_READ | OPEN_REGULAR);
    if (fd < 0) return {};
    char text[256];
    long n = file_read(fd, text, sizeof text);
    file_close(fd);
    if (n <= 0) return {};
    std::string line(text, std::size_t(n));
    line.resize(line.find_first_of("\r\n") == std::string::npos ? line.size() : line.find_first_of("\r\n"));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

own_address own_ipv4_choice() {
    own_address out;
    // A named file wins even when its name does not resolve: address is then empty and nothing
    // else is tried.
    if (std::string named = wlocalhost_name(); !named.empty()) {
        out.rule = own_rule::wlocalhost;
        out.address = address_of(named);
        return out;
    }
    if (auto host = host_name()) out.host_name_address = address_of(*host);
    out.address = out.host_name_address;
    if (out.address && !is_loopback(*out.address)) return out;
    out.rule = own_rule::loopback_host_name;
    // Without such an interface the host name's result, loopback or none, stays the answer.
    if (auto i = first_interface_address()) out.address = i;
    return out;
}

std::optional<ipv4> own_ipv4_address() { return own_ipv4_choice().address; }

std::optional<ipv4> own_ipv4_for_connection(const own_address& choice, int fd) {
    if (choice.rule == own_rule::loopback_host_name) {
        const auto local = local_of(fd);
        // A connected socket's local address shows the interface in use; an unbound ANY_ADDRESS
        // tells nothing and the earlier choice stands.
        if (local && local->kind == family::ipv4 && local->address != ANY_ADDRESS) return local->address;
    }
    return choice.address;
}

}  // namespace plat::net
