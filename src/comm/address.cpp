// This host's own name and IPv4 address.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/comm.h"
#include "platform/net.h"

namespace {
std::atomic<uint32_t> g_local_address{COMM_NO_ADDRESS};
}  // namespace

int comm_local_host_name(char* buffer, std::size_t size) {
    if (!buffer || size == 0) return -1;
    const auto name = plat::net::host_name();
    if (!name) return -1;
    const std::size_t len = std::min(name->size(), size - 1);
    std::memcpy(buffer, name->data(), len);
    buffer[len] = '\0';
    return 0;
}

int local_host_name(char* buffer, std::size_t size) {
    if (!buffer || size == 0) return -1;
    std::string name = plat::net::wlocalhost_name();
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
    auto a = plat::net::own_ipv4_address();
    if (!a) {
        char name[256];
        if (local_host_name(name, sizeof name) == 0) std::fprintf(stderr, "gethostbyname: cannot resolve %s\n", name);
        return COMM_NO_ADDRESS;
    }
    g_local_address.store(*a);
    return *a;
}
