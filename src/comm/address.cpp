// This host's own name and IPv4 address.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "comm/comm.h"
#include "platform/net.h"

namespace {
// The choice is made once, when it first yields an address: reading
// "\etc\wlocalhost" and resolving the host name for every stream would cost
// a look-up each.
std::mutex g_choice_lock;
std::optional<plat::net::own_address> g_choice;

// Returns the kept choice under the lock. A choice without an address is handed back but not kept,
// so every later call tries the look-up again until one succeeds.
plat::net::own_address own_choice() {
    std::lock_guard lock(g_choice_lock);
    if (g_choice) return *g_choice;
    plat::net::own_address c = plat::net::own_ipv4_choice();
    if (c.address) g_choice = c;
    return c;
}

// Names the host through local_host_name. If no name can be had, it prints nothing.
void report_unresolved() {
    char name[256];
    if (local_host_name(name, sizeof name) == 0) std::fprintf(stderr, "gethostbyname: cannot resolve %s\n", name);
}
}  // namespace

int comm_local_host_name(char* buffer, std::size_t size) {
    if (!buffer || size == 0) return -1;
    const auto name = plat::net::host_name();
    if (!name) return -1;
    // Copies at most size-1 bytes and always ends with a NUL. A longer name is cut short: a
    // 300-character name in a 256-byte buffer keeps 255.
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
    // The platform host name is used only when the first name comes out empty. That happens when
    // the source is empty or when size is 1.
    if (buffer[0] == '\0' && comm_local_host_name(buffer, size) < 0) {
        perror("comm_local_host_name");
        return -1;
    }
    return 0;
}

uint32_t comm_local_address() {
    const auto c = own_choice();
    if (!c.address) {
        report_unresolved();
        return COMM_NO_ADDRESS;
    }
    return *c.address;
}

uint32_t comm_local_address_for(int fd) {
    // Passes the kept choice even when it has no address and leaves the choice for this connection
    // to the platform call. Only its failure is reported here.
    const auto a = plat::net::own_ipv4_for_connection(own_choice(), fd);
    if (!a) {
        report_unresolved();
        return COMM_NO_ADDRESS;
    }
    return *a;
}
