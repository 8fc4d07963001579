// Sockets of the platform layer: stream sockets over IPv4 and local names,
// waits, IPv4 look-ups, and this host's own name and address. Descriptors
// are close-on-exec, sends never raise SIGPIPE, look-ups are thread-safe.
// Failures return -1 (or nullopt) with errno set, so that a caller reports
// them in whichever numbering its peer speaks.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plat::net {

// An IPv4 address in network byte order, as it travels.
using ipv4 = uint32_t;
inline constexpr ipv4 ANY_ADDRESS = 0;

// other: an address of a family this layer does not speak (a peer only).
enum class family { ipv4, local, other };

// What a wait asks for and what it found.
inline constexpr short READABLE = 0x001;
inline constexpr short WRITABLE = 0x004;
inline constexpr short FAILED = 0x008;
inline constexpr short HANGUP = 0x010;
struct watch {
    int fd = -1;
    short events = 0;
    short revents = 0;
};

// ---- sockets ----
int open_stream(family f = family::ipv4, bool nonblocking = false);
int close(int fd);
// Ends both directions: any wait on the socket returns.
int shutdown(int fd);
int set_nonblocking(int fd);
int set_blocking(int fd);
// How long a blocking receive may wait: seconds > 0, else without a bound.
// At the bound the receive fails with EAGAIN.
int set_receive_timeout(int fd, int64_t seconds);
int set_linger(int fd, bool on, int seconds);
int set_reuse_address(int fd);
int set_keepalive(int fd);
// The kernel's send and receive buffer sizes; false with errno set.
bool buffer_sizes(int fd, int& send, int& receive);
// The outcome of a non-blocking connect: 0, or the errno it ended with;
// -1 (errno set) when it cannot be read.
int pending_error(int fd, int& error);

// port in host byte order throughout.
int bind_ipv4(int fd, ipv4 address, uint16_t port);
int bind_local(int fd, const std::string& path);
int listen(int fd, int backlog);
int listen(int fd);  // as many as the kernel queues
// Non-blocking sockets give -1 with EINPROGRESS: wait for WRITABLE, then
// read pending_error.
int connect_ipv4(int fd, ipv4 address, uint16_t port);
int connect_local(int fd, const std::string& path);

// Either end of a connection. raw: the address as the system holds it.
struct endpoint {
    family kind = family::other;
    ipv4 address = ANY_ADDRESS;
    uint16_t port = 0;
    std::string path;
    std::vector<uint8_t> raw;
};
// The accepted socket is close-on-exec, and non-blocking unless asked
// otherwise.
int accept(int listen_fd, endpoint* peer, bool nonblocking = true);
std::optional<endpoint> peer_of(int fd);
std::optional<endpoint> local_of(int fd);

// Bytes sent (never a signal), -1 with errno. dont_wait: this call alone
// does not block.
long send(int fd, const void* data, std::size_t n, bool dont_wait = false);
long sendv(int fd, const iovec* parts, int count, bool dont_wait = false);
long recv(int fd, void* buffer, std::size_t n, bool dont_wait = false);

// Blocks in the kernel for at most ms milliseconds (< 0: without a bound).
// > 0 ready (revents tells for what), 0 at the bound, -1 with errno.
int wait(int fd, short events, int ms, short* revents = nullptr);
int wait_any(std::span<watch> watches, int ms);

// ---- wake-ups ----
// A descriptor that turns readable when another thread signals it, so that
// a wait watching it beside a socket ends at once (and otherwise blocks
// without a bound); cleared, it is quiet again. -1 with errno on failure;
// closed with close.
int wake_open();
void wake_signal(int fd);
void wake_clear(int fd);

// ---- names and addresses ----
// A text that holds a NUL names no address and no host: each of these fails
// on it, as the C calls would otherwise read only its part before the NUL.
// A dotted address (four decimal parts) alone.
std::optional<ipv4> parse_dotted(const std::string& text);
// A dotted address, or the first IPv4 address of a host name; on failure the
// last error is host not found (11001).
std::optional<ipv4> resolve_ipv4(const std::string& host);
// The official name of a host that has an IPv4 address.
std::optional<std::string> canonical_name(const std::string& host);
// The name of a connection's peer by reverse look-up (a name is required).
std::optional<std::string> peer_host_name(int fd);
std::string dotted(ipv4 address);
// This host's name.
std::optional<std::string> host_name();
// The port of a TCP service in the services database.
std::optional<uint16_t> service_port(const char* name);

// The first line of "\etc\wlocalhost" on the current drive, where an
// administrator names the address to announce; "" when absent or empty.
std::string wlocalhost_name();
// Which rule chose this host's address.
enum class own_rule {
    wlocalhost,          // named in "\etc\wlocalhost"
    host_name,           // the host name's address, not a loopback one
    loopback_host_name,  // the host name gives a loopback address, or none
};
struct own_address {
    std::optional<ipv4> address;
    own_rule rule = own_rule::host_name;
    std::optional<ipv4> host_name_address;  // what the host name gave
};
// This host's IPv4 address: the address of the name (or dotted text) in
// "\etc\wlocalhost" when present, taken as given; else the host name's
// address, and when that is a loopback address (Debian maps the host name to
// 127.0.1.1) the first non-loopback interface address (the host name's
// when there is none).
own_address own_ipv4_choice();
std::optional<ipv4> own_ipv4_address();
// The address to give a peer of the connection on socket fd, for it to
// reach this host: the choice's, except where the host name gives a
// loopback address (or none), for then the first interface is a guess that
// is wrong on a machine with several networks: there it is the connection's
// own local address, the one its peer reached.
std::optional<ipv4> own_ipv4_for_connection(const own_address& choice, int fd);

}  // namespace plat::net
