// A network of the test's own: the calling thread enters new network and
// host-name namespaces for the object's lifetime, with the loopback interface
// up, extra addresses on it (each listed by the system as an interface
// address of its own, as on a machine with several networks) and the host
// name "localhost", which resolves to a loopback address. Sockets the thread
// opens and programs it starts meanwhile live there; the destructor puts the
// thread back. Making namespaces needs root: without it ok() is false and
// why() says what failed, for the test to skip.
#pragma once

#include <string>
#include <vector>

namespace kvetest {

class PrivateNetwork {
public:
    // addresses: dotted IPv4 addresses, added in this order.
    explicit PrivateNetwork(const std::vector<std::string>& addresses);
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }

private:
    int old_net_ = -1;
    int old_uts_ = -1;
    bool entered_ = false;
    std::string why_;
};

// A socket connected from this thread's network to address:port, the local
// address of the system's choosing; -1 when it failed.
int connect_to_address(const char* address, int port);

}  // namespace kvetest
