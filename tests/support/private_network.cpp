/*
 * Moves the calling thread into fresh network and host-name namespaces and sets them up in a fixed
 * order: keep descriptors to the old namespaces, unshare, set the host name, bring lo up, then put
 * each address on its own lo alias. The first step that fails records its reason in why_ and stops
 * the rest. The kept descriptors let the destructor setns the thread back. connect_to_address
 * opens its TCP socket in whichever namespace the thread is in at that moment.
 */
#include "private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace kvetest {

namespace {

// errno must still hold the failing call's value, so this is called straight after that call.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The interface's flags with IFF_UP added.
bool bring_up(int s, const char* name) {
    ifreq r{};
    // Copying at most IFNAMSIZ - 1 bytes leaves the zeroed last byte of r as the terminator.
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &r) != 0) return false;
    // Read, then write back, so the interface's other flags are kept.
    r.ifr_flags = short(r.ifr_flags | IFF_UP);
    return ioctl(s, SIOCSIFFLAGS, &r) == 0;
}

// An address on an alias of lo ("lo:<n>"), with the netmask of its class.
bool add_address(int s, int n, const std::string& dotted) {
    ifreq r{};
    // Alias n gets the name "lo:n": addresses[1] goes on "lo:2".
    std::snprintf(r.ifr_name, IFNAMSIZ, "lo:%d", n);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    if (inet_pton(AF_INET, dotted.c_str(), &sin->sin_addr) != 1) {
        // inet_pton gives 0 for text that is not an address without setting errno, so EINVAL is
        // set here for failed() to report.
        errno = EINVAL;
        return false;
    }
    return ioctl(s, SIOCSIFADDR, &r) == 0;
}

}  // namespace

PrivateNetwork::PrivateNetwork(const std::vector<std::string>& addresses) {
    // /proc/thread-self rather than /proc/self, because unshare moves only this thread and these
    // are the namespaces it must return to.
    old_net_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    old_uts_ = ::open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
    if (old_net_ < 0 || old_uts_ < 0) {
        why_ = failed("the thread's namespaces cannot be kept");
        return;
    }
    if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
        why_ = failed("network namespaces cannot be made here (they need root)");
        return;
    }
    // Set only once unshare succeeded, so the destructor calls setns only when the thread really
    // moved.
    entered_ = true;
    static constexpr char kHost[] = "localhost";
    // The length leaves out the NUL: 9 bytes.
    if (sethostname(kHost, sizeof kHost - 1) != 0) {
        why_ = failed("sethostname");
        return;
    }
    // The datagram socket is only a handle for the interface ioctls; made after unshare, they act
    // on the new namespace's lo.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why_ = failed("socket");
        return;
    }
    // An empty why_ is the loop's guard, so a failed lo or address stops every later address.
    if (!bring_up(s, "lo")) why_ = failed("lo cannot be brought up");
    for (std::size_t i = 0; why_.empty() && i < addresses.size(); ++i)
        if (!add_address(s, int(i) + 1, addresses[i])) why_ = failed("address " + addresses[i] + " cannot be added");
    ::close(s);
}

PrivateNetwork::~PrivateNetwork() {
    // Back to the namespaces the thread came from; the private ones go with
    // the last socket and program in them.
    if (entered_ && (setns(old_net_, CLONE_NEWNET) != 0 || setns(old_uts_, CLONE_NEWUTS) != 0))
        ADD_FAILURE() << failed("the thread cannot go back to its namespaces");
    // Closed even when unshare failed, since both were opened before it.
    if (old_net_ >= 0) ::close(old_net_);
    if (old_uts_ >= 0) ::close(old_uts_);
}

int connect_to_address(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, address, &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kvetest
