// Byte transports under the message layer: TCP and local stream sockets, and
// plain descriptors (one for both directions, or a read/write pair).
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "comm/comm.h"
#include "comm/comm_internal.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/net.h"

namespace {

void set_err(int* err, int code) {
    if (err) *err = code;
}

// Maps an errno from socket I/O. 0, interrupted and would-block count as retryable, broken, reset
// or timed-out connections as closed, and anything else as a system error.
int socket_io_code(int e) {
    switch (e) {
    case 0:
    case EINTR:
    case EAGAIN:
        return COMM_ERR_WOULD_BLOCK;
    case EPIPE:
    case ECONNRESET:
    case ETIMEDOUT:
        return COMM_ERR_CLOSED;
    default:
        return COMM_ERR_SYSTEM;
    }
}

// For plain descriptors only EPIPE means closed; a reset or timeout here counts as a system error.
int descriptor_code(int e) {
    switch (e) {
    case EAGAIN:
    case EINTR:
        return COMM_ERR_WOULD_BLOCK;
    case EPIPE:
        return COMM_ERR_CLOSED;
    default:
        return COMM_ERR_SYSTEM;
    }
}

// Running out of descriptors, per process or system-wide, gets its own code, and so does running
// out of space.
int socket_create_code(int e) {
    if (e == EMFILE || e == ENFILE) return COMM_ERR_TOO_MANY_SOCKETS;
    if (e == ENOSPC) return COMM_ERR_NO_SPACE;
    return COMM_ERR_SYSTEM;
}

// A write to a pipe whose reader is gone must fail with EPIPE, not kill the
// process: block the signal for this thread and swallow the one we caused.
long descriptor_writev(int fd, const iovec* iov, int count) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the write was not caused by it, so it is left alone for
    // the restored mask to deliver.
    bool was_pending = sigismember(&pending, SIGPIPE);
    long n = writev(fd, iov, count);
    int e = errno;
    if (n < 0 && e == EPIPE && !was_pending) {
        timespec zero{0, 0};
        // A zero timeout takes the pending signal without waiting; it is retried only when
        // interrupted.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // errno is restored because the signal calls after the write may change it, and callers read
    // it after return.
    errno = e;
    return n;
}

// The longest local name a socket can be bound to or reached at.
constexpr std::size_t kLocalNameMax = 107;

// An empty name, or one longer than kLocalNameMax bytes, is refused before any bind or connect.
bool local_name_fits(const char* path) {
    const std::size_t n = std::strlen(path);
    return n > 0 && n <= kLocalNameMax;
}

// Waits for a non-blocking connect and reads its outcome: 0 connected, else
// an errno (or -1 when the wait failed or ran out).
int connect_outcome(comm_context* ctx, int rc, int* err) {
    if (rc == 0) return 0;
    int e = errno;
    if (e != EINPROGRESS && e != EAGAIN && e != EINTR) return e;
    // A failed wait gives -1 and a failed query of the socket's pending error gives -2, so callers
    // can tell these apart from an errno.
    if (comm_wait_writable(ctx, err) < 0) return -1;
    int so = 0;
    // Once the socket is writable, the connect's own result is its pending error, which is 0 on
    // success.
    if (plat::net::pending_error(ctx->descriptor, so) < 0) return -2;
    return so;
}

std::string ipc_dir_path() {
    // The environment setting replaces the built-in directory; an unset or empty value falls back
    // to it.
    const std::string env = plat::env_get("KVE_IPC_DIR").value_or("");
    return env.empty() ? std::string("/tmp/.qvarno") : env;
}

// Ports travel in network byte order in a context; the layer takes host order.
uint16_t from_net(uint16_t port_net) { return ntohs(port_net); }
uint16_t to_net(uint16_t port) { return htons(port); }

// Per-thread storage behind the C strings returned below. A path pointer stays valid until the
// next comm_local_socket_path on this thread, and a directory pointer until the setting changes.
thread_local std::string t_ipc_dir;
thread_local std::string t_listener_path;

}  // namespace

// ---- dispatch ----
void transport_shutdown(comm_context* ctx) {
    // Descriptor transports have no socket shutdown and are left alone. A socket is shut down but
    // stays open until transport_close.
    if (!ctx) return;
    if (ctx->transport_kind == COMM_TRANSPORT_PAIR || ctx->transport_kind == COMM_TRANSPORT_SINGLE) return;
    if (ctx->descriptor >= 0) plat::net::shutdown(ctx->descriptor);
}

void transport_shutdown_alt(comm_context* ctx) { transport_shutdown(ctx); }

// For a pair, the write descriptor is closed first unless it is the read descriptor itself, then
// control falls through to close the read side. Each descriptor is set to -1, so closing again
// does nothing.
void transport_close(comm_context* ctx) {
    if (!ctx) return;
    switch (ctx->transport_kind) {
    case COMM_TRANSPORT_PAIR:
        if (ctx->second_descriptor >= 0 && ctx->second_descriptor != ctx->descriptor) close(ctx->second_descriptor);
        ctx->second_descriptor = -1;
        [[fallthrough]];
    case COMM_TRANSPORT_SINGLE:
        if (ctx->descriptor >= 0) close(ctx->descriptor);
        ctx->descriptor = -1;
        break;
    default:
        if (ctx->descriptor >= 0) comm_sock_close_linger(ctx->descriptor);
        ctx->descriptor = -1;
        break;
    }
}

// A pair writes to second_descriptor and a single descriptor to descriptor. A descriptor write of
// 0 bytes is reported as would-block with -1, while a socket send of 0 is reported as closed.
// Otherwise the count written is returned.
long transport_sendv(comm_context* ctx, const iovec* iov, int count, int* err) {
    long n;
    int e;
    if (ctx->transport_kind == COMM_TRANSPORT_PAIR || ctx->transport_kind == COMM_TRANSPORT_SINGLE) {
        int fd = ctx->transport_kind == COMM_TRANSPORT_PAIR ? ctx->second_descriptor : ctx->descriptor;
        n = descriptor_writev(fd, iov, count);
        e = errno;
        if (n < 0) set_err(err, descriptor_code(e));
        else if (n == 0) set_err(err, COMM_ERR_WOULD_BLOCK), n = -1;
        return n;
    }
    n = plat::net::sendv(ctx->descriptor, iov, count, true);
    e = errno;
    if (n > 0) return n;
    set_err(err, n == 0 ? COMM_ERR_CLOSED : socket_io_code(e));
    return -1;
}

int transport_send(comm_context* ctx, const char* data, int length, int, int* err) {
    iovec v{const_cast<char*>(data), std::size_t(length)};
    return int(transport_sendv(ctx, &v, 1, err));
}

// Reads always use descriptor, the read side of a pair. Only socket reads are added to the
// received-byte total.
int transport_recv(comm_context* ctx, char* buffer, int size, int, int* err) {
    if (ctx->transport_kind == COMM_TRANSPORT_PAIR || ctx->transport_kind == COMM_TRANSPORT_SINGLE) {
        long n = read(ctx->descriptor, buffer, std::size_t(size));
        if (n > 0) return int(n);
        set_err(err, n == 0 ? COMM_ERR_CLOSED : descriptor_code(errno));
        return -1;
    }
    long n = plat::net::recv(ctx->descriptor, buffer, std::size_t(size), true);
    if (n > 0) {
        comm_add_received(int(n));
        return int(n);
    }
    // An orderly close is a failure here, never a result of 0.
    set_err(err, n == 0 ? COMM_ERR_CLOSED : socket_io_code(errno));
    return -1;
}

// ---- socket contexts ----
comm_context* socket_comm_new(int family_kind, int* err) {
    if (family_kind != COMM_FAMILY_LOCAL && family_kind != COMM_FAMILY_TCP) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return nullptr;
    }
    comm_context* ctx = comm_new_context(err);
    if (!ctx) return nullptr;
    ctx->family_kind = family_kind;
    int fd = plat::net::open_stream(family_kind == COMM_FAMILY_TCP ? plat::net::family::ipv4 : plat::net::family::local,
                                    true);
    if (fd < 0) {
        set_err(err, socket_create_code(errno));
        comm_close_context(ctx);
        return nullptr;
    }
    ctx->descriptor = fd;
    return ctx;
}

// The port stays in network order. A port of 0 is stored as 0, and comm_listen_port then looks up
// the port the system bound.
comm_context* comm_tcp_listen(uint16_t port_net, int backlog, int* err) {
    comm_context* ctx = socket_comm_new(COMM_FAMILY_TCP, err);
    if (!ctx) return nullptr;
    ctx->listening = 1;
    if (plat::net::bind_ipv4(ctx->descriptor, plat::net::ANY_ADDRESS, from_net(port_net)) < 0) {
        set_err(err, errno == EADDRINUSE ? COMM_ERR_ADDRESS_IN_USE : COMM_ERR_SYSTEM);
        comm_close_context(ctx);
        return nullptr;
    }
    if (plat::net::listen(ctx->descriptor, backlog) < 0) {
        set_err(err, COMM_ERR_SYSTEM);
        comm_close_context(ctx);
        return nullptr;
    }
    ctx->port = port_net;
    return ctx;
}

// Queries the bound port only while the cached port is 0, then caches it in network order.
int comm_listen_port(comm_context* ctx, uint16_t* port_net, int* err) {
    if (!ctx || ctx->family_kind != COMM_FAMILY_TCP || ctx->descriptor < 0) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    if (ctx->port == 0) {
        const auto own = plat::net::local_of(ctx->descriptor);
        if (!own || own->kind != plat::net::family::ipv4) {
            set_err(err, COMM_ERR_NO_CONTEXT);
            return -1;
        }
        ctx->port = to_net(own->port);
    }
    if (port_net) *port_net = ctx->port;
    return 0;
}

// Refused or timed-out connects read as closed; other errnos are logged and reported as system
// errors. On success the peer's raw address and the port are stored in the context.
static int socket_comm_tcp_connect(comm_context* ctx, uint32_t address_net, uint16_t port_net, int* err) {
    int rc = plat::net::connect_ipv4(ctx->descriptor, address_net, from_net(port_net));
    int e = connect_outcome(ctx, rc, err);
    if (e == -1) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    if (e == -2) {
        set_err(err, COMM_ERR_SYSTEM);
        return -1;
    }
    if (e != 0) {
        if (e == ECONNREFUSED || e == ETIMEDOUT) {
            set_err(err, COMM_ERR_CLOSED);
        } else {
            comm_log("connect failed: errno %d\n", int(plat::win32_from_errno(e)));
            set_err(err, COMM_ERR_SYSTEM);
        }
        return -1;
    }
    if (auto peer = plat::net::peer_of(ctx->descriptor)) ctx->peer_address = peer->raw;
    ctx->family_kind = COMM_FAMILY_TCP;
    ctx->port = port_net;
    return 0;
}

comm_context* comm_tcp_connect(uint32_t address_net, uint16_t port_net, int* err) {
    comm_context* ctx = socket_comm_new(COMM_FAMILY_TCP, err);
    if (!ctx) return nullptr;
    if (socket_comm_tcp_connect(ctx, address_net, port_net, err) < 0) {
        comm_close_context(ctx);
        return nullptr;
    }
    return ctx;
}

// The socket comes from comm_init_bind_below rather than socket_comm_new, so it must be made
// non-blocking here before connecting.
comm_context* socket_comm_reserved_connect(uint32_t address_net, uint16_t port_net, int* err) {
    comm_context* ctx = comm_new_context(err);
    if (!ctx) return nullptr;
    int port = 1023;
    int fd = comm_init_bind_below(&port);
    if (fd < 0) {
        set_err(err, errno == EMFILE || errno == ENFILE ? COMM_ERR_TOO_MANY_SOCKETS : COMM_ERR_SYSTEM);
        comm_close_context(ctx);
        return nullptr;
    }
    ctx->descriptor = fd;
    ctx->family_kind = COMM_FAMILY_TCP;
    // Every wait of the library is a poll: the socket must not block.
    comm_set_nonblocking(fd);
    if (socket_comm_tcp_connect(ctx, address_net, port_net, err) < 0) {
        comm_close_context(ctx);
        return nullptr;
    }
    return ctx;
}

// The context is created first, so a failed accept needs only the context closed. The new context
// takes the listener's family.
static comm_context* accept_raw(comm_context* listener, plat::net::endpoint* peer, int* err) {
    comm_context* ctx = comm_new_context(err);
    if (!ctx) return nullptr;
    ctx->family_kind = listener->family_kind;
    int fd = plat::net::accept(listener->descriptor, peer);
    if (fd < 0) {
        set_err(err, errno == EMFILE || errno == ENFILE ? COMM_ERR_TOO_MANY_SOCKETS : COMM_ERR_SYSTEM);
        comm_close_context(ctx);
        return nullptr;
    }
    ctx->descriptor = fd;
    return ctx;
}

comm_context* comm_accept_any(comm_context* listener, int* peer_id, int* err) {
    if (peer_id) *peer_id = 0;
    if (!listener) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return nullptr;
    }
    if (listener->family_kind == COMM_FAMILY_TCP) {
        plat::net::endpoint a;
        comm_context* ctx = accept_raw(listener, &a, err);
        if (!ctx) return nullptr;
        // TCP peers keep their raw address and their port in network order.
        ctx->peer_address = a.raw;
        ctx->port = to_net(a.port);
        return ctx;
    }
    if (listener->family_kind == COMM_FAMILY_LOCAL) {
        plat::net::endpoint a;
        comm_context* ctx = accept_raw(listener, &a, err);
        if (!ctx) return nullptr;
        // The peer's own socket name: only a name inside our private IPC
        // directory is looked at or removed.
        const std::string peer = a.path;
        const char* dir = comm_ipc_dir();
        std::string prefix = dir ? std::string(dir) + "/" : std::string();
        // A name counts as ours only if it starts with "<dir>/", has more after that, and contains
        // no further '/'. With dir /d, "/d/5ipc7" passes, while "/d/x/y" and "/d/" fail.
        bool ours = dir && peer.size() > prefix.size() && peer.compare(0, prefix.size(), prefix) == 0 &&
                    peer.find('/', prefix.size()) == std::string::npos;
        struct stat st{};
        if (!ours || stat(peer.c_str(), &st) < 0) {
            if (ours) unlink(peer.c_str());
            set_err(err, COMM_ERR_SYSTEM);
            comm_close_context(ctx);
            return nullptr;
        }
        // A local peer's address is the raw bytes of the stat record for its socket name, just as
        // comm_local_connect stores for the listener's path.
        auto* p = reinterpret_cast<const unsigned char*>(&st);
        ctx->peer_address.assign(p, p + sizeof st);
        unlink(peer.c_str());
        return ctx;
    }
    set_err(err, COMM_ERR_NO_CONTEXT);
    return nullptr;
}

comm_context* comm_descriptor_context(int read_fd, int write_fd, int* err) {
    if (read_fd < 0 || write_fd < 0) {
        set_err(err, COMM_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    comm_context* ctx = comm_new_context(err);
    if (!ctx) return nullptr;
    ctx->descriptor = read_fd;
    ctx->second_descriptor = write_fd;
    // Equal read and write descriptors make a single transport with second_descriptor -1, so
    // transport_close closes that descriptor only once.
    ctx->transport_kind = read_fd == write_fd ? COMM_TRANSPORT_SINGLE : COMM_TRANSPORT_PAIR;
    if (ctx->transport_kind == COMM_TRANSPORT_SINGLE) ctx->second_descriptor = -1;
    return ctx;
}

int socket_comm_keepalive(int* fd, int* err) {
    // A null fd pointer fails the same way as a failed setting: -1 with a system error.
    int r = fd ? plat::net::set_keepalive(*fd) : -1;
    if (r < 0) set_err(err, COMM_ERR_SYSTEM);
    return r;
}

// ---- local sockets ----
const char* comm_ipc_dir() {
    std::string dir = ipc_dir_path();
    // An existing entry is accepted here and then checked with lstat, which does not follow links,
    // so a link in its place is refused.
    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
        comm_log("!cannot create %s %s\n", dir.c_str(), std::strerror(errno));
        return nullptr;
    }
    // Another user's directory, a link or a directory others can enter would
    // let them reach or replace our sockets.
    struct stat st{};
    if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        comm_log("!cannot create %s %s\n", dir.c_str(), "not a private directory");
        return nullptr;
    }
    // Mode bits are forced to exactly 0700 whenever they differ, looser or tighter.
    if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) < 0) {
        comm_log("!cannot chmod %s %s\n", dir.c_str(), std::strerror(errno));
        return nullptr;
    }
    // Keep earlier results of this thread valid while the setting is unchanged.
    if (t_ipc_dir != dir) t_ipc_dir = dir;
    return t_ipc_dir.c_str();
}

const char* comm_local_socket_path(uint16_t port) {
    const char* dir = comm_ipc_dir();
    if (!dir) return nullptr;
    char tail[64];
    // The name is the host id in hex, a dash, and the port in decimal. For example, host id 26 and
    // port 80 give "<dir>/1a-80".
    std::snprintf(tail, sizeof tail, "/%lx-%hu", (unsigned long)comm_host_id(), port);
    t_listener_path = std::string(dir) + tail;
    return t_listener_path.c_str();
}

comm_context* comm_local_listen(const char* path, int backlog, int* err) {
    if (!path || !local_name_fits(path)) {
        set_err(err, COMM_ERR_SYSTEM);
        return nullptr;
    }
    comm_context* ctx = socket_comm_new(COMM_FAMILY_LOCAL, err);
    if (!ctx) return nullptr;
    ctx->listening = 1;
    if (plat::net::bind_local(ctx->descriptor, path) < 0) {
        set_err(err, errno == EADDRINUSE ? COMM_ERR_ADDRESS_IN_USE : COMM_ERR_SYSTEM);
        comm_close_context(ctx);
        return nullptr;
    }
    // A backlog of 0 binds the name without listening.
    if (backlog != 0 && plat::net::listen(ctx->descriptor, backlog) < 0) {
        set_err(err, COMM_ERR_SYSTEM);
        comm_close_context(ctx);
        return nullptr;
    }
    // The socket name is made 0777; a failure is only logged.
    if (chmod(path, 0777) < 0) comm_log("@could not chmod %s %d\n", path, errno);
    return ctx;
}

// Binds the client socket to its own name inside the IPC directory before connecting, which lets
// comm_accept_any accept it as ours. The stat bytes of the listener's path become the peer
// address. Every failure after binding unlinks the client's own name.
comm_context* comm_local_connect(const char* path, int* err) {
    const char* dir = comm_ipc_dir();
    if (!path || !dir || !local_name_fits(path)) {
        set_err(err, COMM_ERR_SYSTEM);
        return nullptr;
    }
    std::string base = dir;
    comm_context* ctx = socket_comm_new(COMM_FAMILY_LOCAL, err);
    if (!ctx) return nullptr;

    // Our own name: "<dir>/<uid>ipc<n>", n from the process id up while in use.
    std::string own;
    bool bound = false;
    constexpr int kBindTries = 256;
    // Tries up to 256 names counting up from the process id. A name that is too long, or a bind
    // error other than in-use, ends the search. For example, uid 1000 and pid 4000 give
    // 1000ipc4000, then 1000ipc4001.
    for (int i = 0, n = int(getpid()); i < kBindTries; ++i, ++n) {
        own = base + "/" + std::to_string(comm_getuid()) + "ipc" + std::to_string(n);
        if (!local_name_fits(own.c_str())) break;
        if (plat::net::bind_local(ctx->descriptor, own) == 0) {
            bound = true;
            break;
        }
        if (errno != EADDRINUSE) break;
    }
    if (!bound) {
        set_err(err, COMM_ERR_SYSTEM);
        comm_close_context(ctx);
        return nullptr;
    }
    struct stat st{};
    // A listener path that cannot be stat'ed reads as a closed peer.
    if (stat(path, &st) < 0) {
        unlink(own.c_str());
        set_err(err, COMM_ERR_CLOSED);
        comm_close_context(ctx);
        return nullptr;
    }
    auto* p = reinterpret_cast<const unsigned char*>(&st);
    ctx->peer_address.assign(p, p + sizeof st);
    int rc = plat::net::connect_local(ctx->descriptor, path);
    int e = connect_outcome(ctx, rc, err);
    if (e != 0) {
        unlink(own.c_str());
        // A result of -2, a failed error query, falls through to the system error.
        if (e == -1) set_err(err, COMM_ERR_NO_CONTEXT);
        else if (e == ECONNREFUSED || e == ETIMEDOUT) set_err(err, COMM_ERR_CLOSED);
        else set_err(err, COMM_ERR_SYSTEM);
        comm_close_context(ctx);
        return nullptr;
    }
    return ctx;
}
