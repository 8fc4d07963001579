// The socket routines: every length is checked (negative: 22) and the kernel
// is never handed more room than the caller gave; sends never raise SIGPIPE
// and calls interrupted by a signal are carried on.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tcpxport.h"

using namespace tcpxport;

namespace {

// recv and send flags that mean the same here: out-of-band, peek, don't route.
constexpr int kKnownFlags = 0x1 | 0x2 | 0x4;

// Calls f again for as long as it fails with EINTR; any other failure returns with errno as f left
// it.
template <class F>
ssize_t Retry(F f) {
    ssize_t n;
    do n = f();
    while (n < 0 && errno == EINTR);
    return n;
}

// True when the buffer is refused, with the cell already set: a negative length gives kEINVAL, a
// null buffer with a positive length kEFAULT. A null buffer of length 0 passes, so empty transfers
// reach the kernel.
bool BadBuffer(const void* buf, int len, int* err) {
    if (len < 0) return FailWith(err, kEINVAL), true;
    if (!buf && len > 0) return FailWith(err, kEFAULT), true;
    return false;
}

// Only EPIPE is examined further; any other errno goes through Fail. The local shutdown flag is
// tested first and gives 58. After that, a getpeername that fails with ENOTCONN gives 57, and
// anything else, a successful getpeername included, gives 54.
int SendFailure(int s, int fd, int* err) {
    if (errno != EPIPE) return Fail(err);
    // EPIPE: a socket shut down here, one never connected, or a peer that has gone.
    if (g_slots[s].writeShut.load()) return FailWith(err, 58);
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 && errno == ENOTCONN) return FailWith(err, 57);
    return FailWith(err, 54);
}

}  // namespace

extern "C" {

// Only AF_INET stream and datagram sockets are made, with close-on-exec set. When no module number
// is free, AddSocket has already closed the descriptor and the cell is 24.
int _dllsocket(int family, int type, int protocol, int* err) {
    if (family != AF_INET) return FailWith(err, kEAFNOSUPPORT);
    if (type != SOCK_STREAM && type != SOCK_DGRAM) return FailWith(err, 44);
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return Fail(err);
    int s = AddSocket(fd);
    return s < 0 ? FailWith(err, 24) : s;
}

int _dllclose(int s, int* err) { return CloseSocket(s) ? 0 : FailWith(err, kENOTSOCK); }

int _dllbind(int s, const struct sockaddr* addr, int len, int* err) {
    int fd = Fd(s, err);
    sockaddr_in a;
    if (fd < 0 || !ToLinux(addr, len, a, err)) return -1;
    // ToLinux has checked the client's length and built a sockaddr_in, so the kernel is given
    // sizeof a rather than len.
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : Fail(err);
}

int _dllconnect(int s, const struct sockaddr* addr, int len, int* err) {
    int fd = Fd(s, err);
    sockaddr_in a;
    if (fd < 0 || !ToLinux(addr, len, a, err)) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
    if (errno != EINTR) return Fail(err);
    // Interrupted: the connection goes on; wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    // poll waits with no time limit until the socket can be written, again retrying on EINTR. The
    // connect's outcome is then read from SO_ERROR, and ErrorCell turns a nonzero error into a
    // cell.
    if (Retry([&] { return ::poll(&p, 1, -1); }) < 0) return Fail(err);
    int e = 0;
    socklen_t elen = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &elen) != 0) return Fail(err);
    return e == 0 ? 0 : FailWith(err, ErrorCell(e));
}

int _dlllisten(int s, int backlog, int* err) {
    int fd = Fd(s, err);
    if (fd < 0) return -1;
    return ::listen(fd, backlog) == 0 ? 0 : Fail(err);
}

int _dllaccept(int s, struct sockaddr* addr, int* len, int* err) {
    int fd = Fd(s, err);
    if (fd < 0) return -1;
    // The address room is checked before accept4, so a bad buffer refuses the call without taking
    // a connection off the queue.
    if (!AddressRoom(addr, len, err)) return -1;
    // The new socket blocks as the listening one does.
    int flags = ::fcntl(fd, F_GETFL);
    int extra = flags >= 0 && (flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    int nfd = int(Retry([&] { return ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &alen, SOCK_CLOEXEC | extra); }));
    if (nfd < 0) return Fail(err);
    FromLinux(a, addr, len, err);
    int n = AddSocket(nfd);
    return n < 0 ? FailWith(err, 24) : n;
}

int _dllshutdown(int s, int how, int* err) {
    int fd = Fd(s, err);
    if (fd < 0) return -1;
    if (how < 0 || how > 2) return FailWith(err, kEINVAL);
    if (::shutdown(fd, how) != 0) return Fail(err);
    // Only a shutdown that covers sending (1 or 2) marks the slot; SendFailure reads this mark to
    // tell a local shutdown from a lost peer.
    if (how != SHUT_RD) g_slots[s].writeShut.store(true);
    return 0;
}

int _dllsend(int s, const char* buf, int len, int flags, int* err) {
    int fd = Fd(s, err);
    if (fd < 0 || BadBuffer(buf, len, err)) return -1;
    // MSG_NOSIGNAL is added so that a broken connection fails with EPIPE and never raises SIGPIPE.
    if (flags & ~kKnownFlags) return FailWith(err, kEOPNOTSUPP);
    ssize_t n = Retry([&] { return ::send(fd, buf, size_t(len), flags | MSG_NOSIGNAL); });
    return n < 0 ? SendFailure(s, fd, err) : int(n);
}

int _dllsendto(int s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen, int* err) {
    int fd = Fd(s, err);
    sockaddr_in a;
    if (fd < 0 || BadBuffer(buf, len, err)) return -1;
    if (flags & ~kKnownFlags) return FailWith(err, kEOPNOTSUPP);
    // No address: the connected peer.
    const sockaddr* target = nullptr;
    socklen_t target_len = 0;
    if (to) {
        if (!ToLinux(to, tolen, a, err)) return -1;
        target = reinterpret_cast<sockaddr*>(&a);
        target_len = sizeof a;
    }
    ssize_t n = Retry([&] { return ::sendto(fd, buf, size_t(len), flags | MSG_NOSIGNAL, target, target_len); });
    return n < 0 ? SendFailure(s, fd, err) : int(n);
}

int _dllrecv(int s, char* buf, int len, int flags, int* err) {
    int fd = Fd(s, err);
    if (fd < 0 || BadBuffer(buf, len, err)) return -1;
    if (flags & ~0x3) return FailWith(err, kEOPNOTSUPP);
    ssize_t n = Retry([&] { return ::recv(fd, buf, size_t(len), flags); });
    return n < 0 ? Fail(err) : int(n);
}

int _dllrecvfrom(int s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen, int* err) {
    int fd = Fd(s, err);
    if (fd < 0 || BadBuffer(buf, len, err)) return -1;
    if (flags & ~0x3) return FailWith(err, kEOPNOTSUPP);
    if (!AddressRoom(from, fromlen, err)) return -1;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // alen starts at the full size, and the kernel lowers it to what it stored. Only a whole
    // sockaddr_in is then written to the client; any shorter result sets *fromlen to 0.
    ssize_t n = Retry([&] { return ::recvfrom(fd, buf, size_t(len), flags, reinterpret_cast<sockaddr*>(&a), &alen); });
    if (n < 0) return Fail(err);
    // A connected stream has no source to give.
    if (alen >= sizeof a) FromLinux(a, from, fromlen, err);
    else if (fromlen && from) *fromlen = 0;
    return int(n);
}

// The shared body of getsockname and getpeername. Unlike accept and recvfrom, it needs both an
// address and a length; FromLinux's room check then decides between 0 and -1.
static int Name(int s, struct sockaddr* addr, int* len, int* err, int (*call)(int, sockaddr*, socklen_t*)) {
    int fd = Fd(s, err);
    if (fd < 0) return -1;
    if (!addr || !len) return FailWith(err, kEFAULT);
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (call(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) return Fail(err);
    return FromLinux(a, addr, len, err) ? 0 : -1;
}

int _dllgetsockname(int s, struct sockaddr* addr, int* len, int* err) {
    return Name(s, addr, len, err, ::getsockname);
}

int _dllgetpeername(int s, struct sockaddr* addr, int* len, int* err) {
    return Name(s, addr, len, err, ::getpeername);
}

}  // extern "C"
