// This host's own name and IPv4 address.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/comm.h"
#include "platform/file.h"

namespace {
std::atomic<uint32_t> g_local_address{COMM_NO_ADDRESS};

bool is_loopback(uint32_t net) { return (ntohl(net) >> 24) == 127; }

uint32_t first_interface_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) < 0) return COMM_NO_ADDRESS;
    uint32_t found = COMM_NO_ADDRESS;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (!is_loopback(a)) {
            found = a;
            break;
        }
    }
    freeifaddrs(list);
    return found;
}
}  // namespace

int comm_local_host_name(char* buffer, std::size_t size) {
    if (!buffer || size == 0) return -1;
    if (gethostname(buffer, size) < 0) return -1;
    buffer[size - 1] = '\0';
    return 0;
}

// An administrator may name the address to announce in "\etc\wlocalhost":
// its first line, "" when absent or empty.
static std::string wlocalhost_name() {
    int fd = plat::file_open("/etc/wlocalhost", plat::OPEN_READ);
    if (fd < 0) return {};
    char text[256];
    long n = plat::file_read(fd, text, sizeof text - 1);
    plat::file_close(fd);
    if (n <= 0) return {};
    text[n] = '\0';
    return std::string(text, std::strcspn(text, "\r\n"));
}

int local_host_name(char* buffer, std::size_t size) {
    if (!buffer || size == 0) return -1;
    std::string name = wlocalhost_name();
    std::size_t len = std::min(name.size(), size - 1);
    std::memcpy(buffer, name.data(), len);
    buffer[len] = '\0';
    if (buffer[0] == '\0' && comm_local_host_name(buffer, size) < 0) {
        perror("comm_local_host_name");
        return -1;
    }
    return 0;
}

uint32_t comm_local_address() {
    uint32_t cached = g_local_address.load();
    if (cached != COMM_NO_ADDRESS) return cached;
    char name[256];
    if (local_host_name(name, sizeof name) < 0) {
        perror("local_host_name");
        return COMM_NO_ADDRESS;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
        std::fprintf(stderr, "gethostbyname: cannot resolve %s\n", name);
        return COMM_NO_ADDRESS;
    }
    uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    // The host name often maps to a loopback address; peers cannot reach that.
    // An explicit "wlocalhost" entry is taken as given.
    if (is_loopback(a) && wlocalhost_name().empty()) {
        uint32_t i = first_interface_address();
        if (i != COMM_NO_ADDRESS) a = i;
    }
    g_local_address.store(a);
    return a;
}
