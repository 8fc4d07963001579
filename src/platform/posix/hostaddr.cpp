/*
 * Finds this machine's IPv4 address in network byte order. A name in \etc\wlocalhost overrides
 * everything else. Otherwise the host name is resolved, and a loopback answer is replaced by the
 * first IPv4 address of a non-loopback interface, when one exists.
 */
#include "platform/hostaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "platform/file.h"

namespace plat {

namespace {

bool is_loopback(uint32_t net) { return (ntohl(net) >> 24) == 127; }

std::optional<uint32_t> address_of(const std::string& name) {
    in_addr a{};
    // A dotted address is taken as written, without a lookup.
    if (inet_pton(AF_INET, name.c_str(), &a) == 1) return a.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    // The hints allow only IPv4, so the first result is a sockaddr_in.
    const uint32_t found = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return found;
}

std::optional<uint32_t> first_interface_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) < 0) return std::nullopt;
    std::optional<uint32_t> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (!is_loopback(a)) found = a;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

std::string wlocalhost_name() {
    int fd = file_open("\\etc\\wlocalhost", OPEN_READ | OPEN_REGULAR);
    if (fd < 0) return {};
    char text[256];
    long n = file_read(fd, text, sizeof text);
    file_close(fd);
    // Only the first line of at most 256 bytes counts, with trailing spaces and tabs cut; an empty
    // result means there is no override.
    if (n <= 0) return {};
    std::string line(text, std::size_t(n));
    line.resize(line.find_first_of("\r\n") == std::string::npos ? line.size() : line.find_first_of("\r\n"));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

std::optional<uint32_t> own_ipv4_address() {
    // A configured name that does not resolve gives nullopt, without falling back to the host
    // name.
    if (std::string named = wlocalhost_name(); !named.empty()) return address_of(named);
    char host[256] = {};
    // Passing one byte less keeps the final zero, so the name stays terminated even when it is cut
    // short.
    if (gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    auto a = address_of(host);
    if (a && is_loopback(*a)) {
        if (auto i = first_interface_address()) return i;
    }
    return a;
}

}  // namespace plat
