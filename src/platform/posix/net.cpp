/*
 * Thin wrappers over POSIX sockets on raw descriptors, returning the system call's result with
 * errno left as the call set it. Two helpers build IPv4 or local addresses for bind and connect,
 * and endpoint_of turns addresses the kernel returns into an endpoint. Every descriptor created
 * here is close-on-exec. An eventfd serves as a wake descriptor: wake_signal makes it readable so
 * a wait or wait_any watching it returns, and wake_clear empties it again.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace plat::net {

// The event bits go to poll unchanged, so they must equal its constants.
static_assert(READABLE == POLLIN && WRITABLE == POLLOUT && FAILED == POLLERR && HANGUP == POLLHUP);

namespace {

// Runs call (a bind or a connect) on the address of an IPv4 host and port.
template <class Call>
int at_ipv4(ipv4 address, uint16_t port, Call call) {
    // Zero-initialised so padding and sin_zero are clear; address is stored as is, so callers pass
    // it in network order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return call(reinterpret_cast<const sockaddr*>(&a), socklen_t(sizeof a));
}

// The same on a local name; -1 (ENAMETOOLONG) when the name cannot be held
// (empty or too long).
template <class Call>
int at_local(const std::string& path, Call call) {
    sockaddr_un a{};
    // sun_path must keep room for the terminating NUL, so a name filling it is refused as too
    // long.
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    // The length covers the family, the name and its NUL.
    return call(reinterpret_cast<const sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1));
}

// raw always keeps the bytes; kind and fields are set only for a full IPv4 address or a local one.
endpoint endpoint_of(const sockaddr_storage& s, socklen_t len) {
    endpoint e;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
    e.raw.assign(bytes, bytes + len);
    if (s.ss_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        e.kind = family::ipv4;
        e.address = a.sin_addr.s_addr;
        e.port = ntohs(a.sin_port);
    } else if (s.ss_family == AF_UNIX) {
        const auto& a = reinterpret_cast<const sockaddr_un&>(s);
        e.kind = family::local;
        const std::size_t at = offsetof(sockaddr_un, sun_path);
        // An unnamed local socket returns just the family, which leaves path empty; strnlen is
        // bounded by both the length and the buffer.
        if (len > socklen_t(at))
            e.path.assign(a.sun_path, strnlen(a.sun_path, std::min<std::size_t>(len - at, sizeof a.sun_path)));
    }
    return e;
}

// The option value is always passed as an int.
int set_option(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

int open_stream(family f, bool nonblocking) {
    return ::socket(f == family::local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0),
                    0);
}

// A negative descriptor counts as already closed and returns 0.
int close(int fd) { return fd < 0 ? 0 : ::close(fd); }

int shutdown(int fd) { return ::shutdown(fd, SHUT_RDWR); }

int set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int wake_open() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Adds one to the eventfd counter, which makes it readable for any poll on it.
void wake_signal(int fd) {
    const uint64_t one = 1;
    // A full counter is readable already: nothing is lost when this fails.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Reading resets the counter to zero; the descriptor is nonblocking, so an already empty counter
// returns at once instead of blocking.
void wake_clear(int fd) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

int set_blocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

int set_receive_timeout(int fd, int64_t seconds) {
    timeval tv{};
    // Zero or negative seconds give a zero timeval, which SO_RCVTIMEO takes as no timeout.
    tv.tv_sec = seconds > 0 ? time_t(seconds) : 0;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int set_linger(int fd, bool on, int seconds) {
    // The seconds are ignored when lingering is off.
    linger l{on ? 1 : 0, on ? seconds : 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int set_reuse_address(int fd) { return set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int set_keepalive(int fd) { return set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); }

// send is filled first, so it may be changed even when the call returns false.
bool buffer_sizes(int fd, int& send, int& receive) {
    socklen_t len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &len) != 0) return false;
    len = sizeof(int);
    return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &len) == 0;
}

// The result is getsockopt's status; the socket's own pending error lands in error and is cleared
// by the read.
int pending_error(int fd, int& error) {
    socklen_t len = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
}

int bind_ipv4(int fd, ipv4 address, uint16_t port) {
    return at_ipv4(address, port, [fd](const sockaddr* a, socklen_t len) { return ::bind(fd, a, len); });
}

int bind_local(int fd, const std::string& path) {
    return at_local(path, [fd](const sockaddr* a, socklen_t len) { return ::bind(fd, a, len); });
}

int listen(int fd, int backlog) { return ::listen(fd, backlog); }

int listen(int fd) { return ::listen(fd, SOMAXCONN); }

int connect_ipv4(int fd, ipv4 address, uint16_t port) {
    return at_ipv4(address, port, [fd](const sockaddr* a, socklen_t len) { return ::connect(fd, a, len); });
}

int connect_local(int fd, const std::string& path) {
    return at_local(path, [fd](const sockaddr* a, socklen_t len) { return ::connect(fd, a, len); });
}

int accept(int listen_fd, endpoint* peer, bool nonblocking) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    // accept4 sets the new descriptor's flags atomically, with no window before close-on-exec is
    // applied.
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&s), &len, (nonblocking ? SOCK_NONBLOCK : 0) | SOCK_CLOEXEC);
    // The kernel reports the full length even when it truncated the address, so it is clamped to
    // the buffer.
    if (fd >= 0 && peer) *peer = endpoint_of(s, std::min<socklen_t>(len, sizeof s));
    return fd;
}

std::optional<endpoint> peer_of(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return std::nullopt;
    return endpoint_of(s, std::min<socklen_t>(len, sizeof s));
}

std::optional<endpoint> local_of(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return std::nullopt;
    return endpoint_of(s, std::min<socklen_t>(len, sizeof s));
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
long send(int fd, const void* data, std::size_t n, bool dont_wait) {
    return ::send(fd, data, n, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
}

long sendv(int fd, const iovec* parts, int count, bool dont_wait) {
    msghdr mh{};
    // msghdr takes a non-const pointer; sendmsg only reads the parts.
    mh.msg_iov = const_cast<iovec*>(parts);
    mh.msg_iovlen = std::size_t(count);
    return ::sendmsg(fd, &mh, MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
}

long recv(int fd, void* buffer, std::size_t n, bool dont_wait) {
    return ::recv(fd, buffer, n, dont_wait ? MSG_DONTWAIT : 0);
}

int wait(int fd, short events, int ms, short* revents) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    // On a timeout (0) or an error (-1) revents is zeroed rather than left stale.
    if (revents) *revents = r > 0 ? p.revents : 0;
    return r;
}

int wait_any(std::span<watch> watches, int ms) {
    // Built anew each call; results are copied back index for index, zeroed when poll reports
    // nothing.
    std::vector<pollfd> p(watches.size());
    for (std::size_t i = 0; i < watches.size(); ++i) p[i] = pollfd{watches[i].fd, watches[i].events, 0};
    int r = ::poll(p.data(), nfds_t(p.size()), ms);
    for (std::size_t i = 0; i < watches.size(); ++i) watches[i].revents = r > 0 ? p[i].revents : 0;
    return r;
}

}  // namespace plat::net
