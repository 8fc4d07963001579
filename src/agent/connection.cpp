/*
 * Creates and releases the agent's connection records, and drives both sides of a connection's
 * opening and the connecting side's goodbye. sock_new_conn allocates a record with counted_alloc,
 * makes its socket non-blocking and appends it to agent_state's list under connections_mutex;
 * sock_free_conn unlinks it under the same lock, clears agent_state's listening pointer if it
 * matches, then closes and destroys it. The connecting side runs a non-blocking connect with a
 * polled time limit, checks SO_ERROR, then exchanges hellos that carry block sizes, names and
 * versions, and may follow one redirect. The accepting side waits behind the pause gate, accepts,
 * makes the record and may answer the hello, where the allowed-peer check is applied.
 */
#include "agent/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>

#include "agent/agent_log.h"
#include "agent/agent_state.h"
#include "agent/config.h"
#include "platform/error.h"
#include "platform/pause_gate.h"
#include "toollib/toollib.h"

namespace {

// Every log_error and last_socket_error here holds the platform's converted code, never the raw
// errno.
int sock_error_from_errno(int e) { return int(plat::win32_from_errno(e)); }

// The monotonic clock is used so that a wall-clock change cannot stretch or shorten the connect
// wait; only whole seconds are kept.
int64_t clock_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

std::string client_name() {
    config_record* cfg = config_get();
    return cfg ? cfg->ClientName : std::string("<UNKNOWN>");
}

// For example, a 212992-byte SO_SNDBUF becomes 2048, and 256 becomes 512.
int32_t clamp_buffer(int v) { return std::clamp(v, 512, 2048); }

// The socket's send and receive buffer sizes; false (error logged as 537)
// when either cannot be read.
bool buffer_sizes(int s, int& snd, int& rcv) {
    // getsockopt overwrites len, so it is set again before the second call.
    socklen_t len = sizeof(int);
    if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, &snd, &len) == 0) {
        len = sizeof(int);
        if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &len) == 0) return true;
    }
    log_error(sock_error_from_errno(errno), 537);
    return false;
}

// First IPv4 address of a dotted text or a host name.
bool resolve_ipv4(const std::string& host, in_addr& out) {
    // A dotted address is parsed directly with no DNS lookup; otherwise only the first IPv4 result
    // of getaddrinfo is used, and the list is freed before returning.
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

std::string dotted(const in_addr& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int set_linger(int s, bool on) {
    // On, close waits up to 5 seconds to send unsent data; off, the option is cleared and close
    // returns at once.
    linger l{on ? 1 : 0, on ? 5 : 0};
    return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// With the minimum 2.2: 3.0 and 2.2 pass, 2.1 does not.
int sock_peer_version_ok(uint32_t major, uint32_t minor) {
    return major > PEER_VERSION_MIN_MAJOR || (major == PEER_VERSION_MIN_MAJOR && minor >= PEER_VERSION_MIN_MINOR);
}

connection_record* sock_new_conn(int socket) {
    if (socket < 0) return nullptr;
    // The memory is raw, so the record is built with placement new, and sock_free_conn must run
    // the destructor and counted_free it with this same size.
    void* mem = counted_alloc(sizeof(connection_record), 1);
    if (!mem) {
        log_error(int(plat::last_error()), 543);
        return nullptr;
    }
    auto* c = new (mem) connection_record;
    if (socket == 0) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            int e = sock_error_from_errno(errno);
            log_error(e, 544);
            c->~connection_record();
            counted_free(mem, sizeof(connection_record));
            return nullptr;
        }
        c->socket = s;
    } else {
        c->socket = socket;
    }
    // Both new and accepted sockets are made non-blocking; sock_connect_named relies on this for
    // connect to return EINPROGRESS so it can poll with a time limit.
    int fl = fcntl(c->socket, F_GETFL);
    if (fl >= 0) fcntl(c->socket, F_SETFL, fl | O_NONBLOCK);
    // Appending at the tail keeps the list in creation order; without an agent_state the record is
    // not listed, and sock_free_conn then leaves it alone.
    if (agent_state* st = agent_state_get()) {
        std::lock_guard lk(st->connections_mutex);
        connection_record** p = &st->connections;
        while (*p) p = &(*p)->next_in_list;
        *p = c;
    }
    return c;
}

// The record is found by pointer comparison alone, so a record not on the list is never
// dereferenced; the close and destruction happen after the lock is released.
void sock_free_conn(connection_record* c, sock_close_routine close_routine) {
    agent_state* st = agent_state_get();
    if (!c || !st) return;
    {
        std::lock_guard lk(st->connections_mutex);
        connection_record** p = &st->connections;
        while (*p && *p != c) p = &(*p)->next_in_list;
        if (!*p) return;
        *p = c->next_in_list;
        if (st->listening == c) st->listening = nullptr;
    }
    // A socket of -1 means none, so there is nothing to close.
    if (c->socket >= 0) close_routine(c->socket);
    tar_reset(c->xfer.tar);
    c->~connection_record();
    counted_free(c, sizeof(connection_record));
}

void sock_release(connection_record* c) { sock_free_conn(c, sock_close_linger); }
void sock_release_nolinger(connection_record* c) { sock_free_conn(c, sock_close_nolinger); }

// -1 means no socket; 0 is returned so callers see success.
int sock_close_linger(int s) {
    if (s == -1) return 0;
    set_linger(s, true);
    return ::close(s);
}

int sock_close_nolinger(int s) {
    if (s == -1) return 0;
    set_linger(s, false);
    return ::close(s);
}

// Sets the 5-second linger on a socket that stays open; a failure is logged as 555 and returned.
int sock_set_linger(int s) {
    if (s == -1) return 0;
    int r = set_linger(s, true);
    if (r < 0) log_error(sock_error_from_errno(errno), 555);
    return r;
}

// ---- connecting side -------------------------------------------------------

connection_record* sock_connect(const std::string& host, connect_limit& limit, int& redirect_port, int port) {
    return sock_connect_named(host, limit, redirect_port, port, client_name());
}

connection_record* sock_connect_named(const std::string& host, connect_limit& limit, int& redirect_port, int port,
                                      const std::string& name) {
    // Reset first, so a nonzero value after the call always comes from this attempt's redirect
    // answer.
    redirect_port = 0;
    connection_record* c = sock_new_conn(0);
    if (!c) {
        agent_log(1, 857);
        return nullptr;
    }
    // Logs only when msgno is nonzero (0 means already logged or nothing to log), releases the
    // record with linger and yields nullptr for the caller to return.
    auto fail = [&](int error, int msgno) -> connection_record* {
        if (msgno) log_error(error, msgno);
        sock_release(c);
        return nullptr;
    };
    if (port < 1 || port > 65535) {
        plat::set_last_error(plat::WSA_EINVAL);
        return fail(int(plat::WSA_EINVAL), 534);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (!resolve_ipv4(host, sa.sin_addr)) return fail(int(plat::WSA_HOST_NOT_FOUND), 533);
    // A non-blocking connect normally fails with EINPROGRESS; EINTR and EAGAIN are treated as
    // still in progress, and writability is then awaited.
    if (::connect(c->socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        int e = errno;
        if (e != EINPROGRESS && e != EINTR && e != EAGAIN) return fail(sock_error_from_errno(e), 534);
        int64_t started = clock_seconds();
        for (;;) {
            pollfd p{c->socket, POLLOUT, 0};
            // For example {5, 250000} gives 5250 ms; a negative result is raised to 0, so poll
            // returns at once.
            long ms = limit.seconds * 1000 + limit.micros / 1000;
            int r = ::poll(&p, 1, int(std::max(0L, ms)));
            // A positive result also covers POLLERR or POLLHUP, so whether the connect worked is
            // decided by SO_ERROR below.
            if (r > 0) break;
            if (r == 0) {
                plat::set_last_error(plat::WSA_ETIMEDOUT);
                return fail(int(plat::WSA_ETIMEDOUT), 535);
            }
            // After an interrupt the caller's limit is cut by the whole seconds spent, e.g. 5 s
            // interrupted after 2 s retries with 3; the micros stay as they were, and the shrunken
            // limit persists for the caller's later connects.
            int pe = errno;
            log_error(sock_error_from_errno(pe), 535);
            if (pe != EINTR) return fail(0, 0);
            int64_t now = clock_seconds();
            limit.seconds -= long(now - started);
            started = now;
            if (limit.seconds <= 0) {
                plat::set_last_error(plat::WSA_ETIMEDOUT);
                return fail(int(plat::WSA_ETIMEDOUT), 535);
            }
        }
    }
    // Writability only says the connect finished; SO_ERROR says whether it failed, and that error
    // is kept in last_socket_error.
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) {
        int e = sock_error_from_errno(errno);
        log_error(e, 537);
        sock_release(c);
        plat::set_last_error(uint32_t(e));
        return nullptr;
    }
    if (pending) {
        int e = sock_error_from_errno(pending);
        c->last_socket_error = e;
        log_error(e, 534);
        sock_release(c);
        plat::set_last_error(uint32_t(e));
        return nullptr;
    }
    // Linger is set once connected, so the later release of this record waits up to 5 seconds to
    // flush.
    sock_set_linger(c->socket);

    // The hello proposes this side's clamped buffer sizes, and the peer's answer is read into the
    // same request_record.
    request_record hello;
    hello.clear(MSG_HELLO);
    hello.set_ok(1);
    hello.set_name(name);
    int snd = 0, rcv = 0;
    if (!buffer_sizes(c->socket, snd, rcv)) return fail(0, 0);
    hello.set_send_block(clamp_buffer(snd));
    hello.set_recv_block(clamp_buffer(rcv));
    if (sock_send_msg(c, hello.message()) < 0) return fail(c->last_socket_error, 538);
    if (sock_recv_request(c, hello) < 0) return fail(c->last_socket_error, 539);
    if (hello.ok() == 0) {
        agent_log(1, 858);
        return fail(0, 0);
    }
    // A redirect answer carries its port in value; the record is released and the caller decides
    // whether to reconnect there.
    if (hello.code() == MSG_REDIRECT) {
        redirect_port = hello.value();
        return fail(0, 0);
    }
    // The peer's block sizes are adopted only when both lie within BLOCK_SIZE_MIN..BLOCK_SIZE_MAX.
    int32_t sb = hello.send_block(), rb = hello.recv_block();
    if (sb < BLOCK_SIZE_MIN || sb > BLOCK_SIZE_MAX || rb < BLOCK_SIZE_MIN || rb > BLOCK_SIZE_MAX) {
        agent_log(0x8002, 925, "Peer " + host + " proposed block sizes " + std::to_string(sb) + "/" +
                                   std::to_string(rb) + " outside 64..65536; connection dropped.");
        plat::set_last_error(plat::WSA_EINVAL);
        return fail(0, 0);
    }
    c->send_block = sb;
    c->recv_block = rb;
    // sock_close decrements this count and releases the record when it reaches zero.
    c->use_count = 1;
    c->peer_name = std::string(hello.name());
    c->peer_host_type = uint32_t(hello.flags());
    // The peer's version travels in the hello's mtime and ctime fields; a version below the
    // minimum is only warned about (860), and the connection is kept.
    c->peer_version_major = uint32_t(hello.mtime());
    c->peer_version_minor = uint32_t(hello.ctime());
    if (!sock_peer_version_ok(c->peer_version_major, c->peer_version_minor))
        agent_log(1, 860, PEER_VERSION_MIN_MAJOR, PEER_VERSION_MIN_MINOR);
    return c;
}

connection_record* sock_connect_redirect(const std::string& host, connect_limit& limit) {
    agent_state* st = agent_state_get();
    // Without an agent_state, port 6543 is used.
    return sock_connect_redirect(host, limit, st ? st->tcp_port.load() : 6543);
}

connection_record* sock_connect_redirect(const std::string& host, connect_limit& limit, int port) {
    int redirect = 0;
    connection_record* c = sock_connect(host, limit, redirect, port);
    // A redirect is followed only when the first try failed with a nonzero port; the second try
    // discards any further redirect, and it uses whatever time limit the first try left.
    if (!c && redirect != 0) {
        if (redirect < 1 || redirect > 65535) {
            agent_log(0x8002, 925, "Redirect to invalid port " + std::to_string(redirect) + " ignored.");
            return nullptr;
        }
        agent_log(1, log_literal("sleeping..."));
        // Three seconds before the second try, as peers expect; blocks in poll.
        ::poll(nullptr, 0, 3000);
        agent_log(1, log_literal("reconnecting to port " + std::to_string(redirect) + "..."));
        int ignored = 0;
        c = sock_connect(host, limit, ignored, redirect);
    }
    return c;
}

// hosts is a null-terminated array; each host that fails is logged as 856 and skipped, the others
// are chained through next_in_group in order, and the head (nullptr if none connected) is
// returned; all hosts share one limit.
connection_record* sock_connect_group(const char* const* hosts, connect_limit& limit) {
    connection_record* first = nullptr;
    connection_record* last = nullptr;
    for (; hosts && *hosts; ++hosts) {
        connection_record* c = sock_connect_redirect(*hosts, limit);
        if (!c) {
            agent_log(1, 856, *hosts);
            continue;
        }
        if (last) last->next_in_group = c;
        else first = c;
        last = c;
    }
    return first;
}

int sock_close(connection_record* c, int stop) {
    if (!c) return -1;
    request_record r;
    // The goodbye code depends on stop and on the peer's 0x1000000 host-type bit.
    r.clear((stop || (c->peer_host_type & 0x1000000)) ? 13 : 9);
    r.set_name(client_name());
    // The goodbye goes to this record alone, never to the rest of a group.
    connection_record* next = c->next_in_group;
    c->next_in_group = nullptr;
    int sent = sock_send_msg(c, r.message());
    // On either failure the group link is restored and use_count is left as it was, so the record
    // remains registered.
    if (sent < 0) {
        c->next_in_group = next;
        log_error(c->last_socket_error, 538);
        return -1;
    }
    if (sock_recv_request(c, r) < 0) {
        c->next_in_group = next;
        log_error(c->last_socket_error, 539);
        return -1;
    }
    c->next_in_group = next;
    agent_log(1, 864, c->peer_name);
    // The record is released only when its last user closes it.
    if (--c->use_count <= 0) sock_release(c);
    return 0;
}

// ---- accepting side --------------------------------------------------------

int sock_accept_raw(int listen_socket, std::string& peer_address) {
    // Only EINTR is retried; any other failure is recorded on the listening record, logged as 541
    // and returned as -1; accepted sockets are non-blocking and close-on-exec.
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int s = ::accept4(listen_socket, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s >= 0) {
            peer_address = dotted(sa.sin_addr);
            return s;
        }
        int e = errno;
        if (agent_state* st = agent_state_get(); st && st->listening)
            st->listening->last_socket_error = sock_error_from_errno(e);
        log_error(sock_error_from_errno(e), 541);
        if (e == EINTR) continue;
        // Out of descriptors or kernel memory: the peer stays queued and the
        // listening socket stays readable, so an immediate retry would spin.
        // Give the connections a slice to end first.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) ::poll(nullptr, 0, 1000);
        return -1;
    }
}

namespace {

// Polled mode gives -99 after ten waits with no peer; the other mode waits until a peer arrives or
// AS_STOP is set (then 0); a negative wait result is returned as it is.
int accept_common(std::string& peer_name, connection_record** out, int refuse, bool hello, bool polled) {
    agent_state* st = agent_state_get();
    if (!st || !st->listening || !out) return -1;
    *out = nullptr;
    int empty = 0;
    // A paused service holds here: before each wait, and after a wait that a
    // new peer ended (the peer then waits, unanswered, until the service
    // goes on). A stop opens the gate.
    auto stopping = [st] { return st->has(AS_STOP); };
    for (;;) {
        if (!polled) plat::pause_gate_pass(stopping);
        int r = polled ? sock_wait_readable(st->listening, 0) : sock_wait_accept(st->listening, 0);
        // A peer that arrived while the gate is closed and no stop is pending is not accepted yet:
        // the loop returns to the gate.
        if (r > 0 && !polled && plat::pause_gate_closed() && !stopping()) continue;
        if (r > 0) break;
        if (r < 0) return r;
        if (polled) {
            if (++empty >= 10) return -99;
        } else if (st->has(AS_STOP)) {
            return 0;
        }
    }
    std::string address;
    int s = sock_accept_raw(st->listening->socket, address);
    if (s < 0) return -1;
    connection_record* c = sock_new_conn(s);
    if (!c) {
        ::close(s);  // nobody else will ever close it
        agent_log(1, 857);
        return -1;
    }
    // The reverse look-up may wait for a slow name server: without the hello
    // it is left to the connection's own thread, so it never holds the loop.
    if (hello) {
        sock_peer_host_name(c, peer_name);
        // sock_accept_hello has already released the record on failure, so *out stays nullptr.
        if (sock_accept_hello(c, peer_name, refuse, polled) < 0) return -1;
    }
    *out = c;
    return 1;
}

}  // namespace

// NI_NAMEREQD makes getnameinfo fail rather than give numeric text, so a peer with no name, or a
// null c, yields "<<unknown>>" and message 542.
void sock_peer_host_name(connection_record* c, std::string& peer_name) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char host[NI_MAXHOST] = {};
    int gr = EAI_FAIL;
    if (c && getpeername(c->socket, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        gr = getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (gr != 0) {
        log_error(int(plat::WSA_HOST_NOT_FOUND), 542);
        peer_name = "<<unknown>>";
    } else {
        peer_name = host[0] ? host : "<<unknown>>";
    }
}

int sock_accept_hello(connection_record* c, std::string& peer_name, int refuse, bool own_host_name) {
    request_record h;
    if (sock_recv_request(c, h) < 0) {
        log_error(c->last_socket_error, 539);
        sock_release(c);
        return -1;
    }
    // A refusing peer's own error code becomes the last error before the record is released.
    if (h.ok() == 0) {
        plat::set_last_error(uint32_t(h.error()));
        agent_log(1, 861);
        sock_release(c);
        return -1;
    }
    c->peer_name = std::string(h.name());
    peer_name = c->peer_name;
    int snd = 0, rcv = 0;
    if (!buffer_sizes(c->socket, snd, rcv)) {
        sock_release(c);
        return -1;
    }
    // This side's block sizes are its clamped buffers less 100, e.g. rcv 4096 gives 2048 - 100 =
    // 1948; the smallest possible is 412.
    c->recv_block = clamp_buffer(rcv) - 100;
    c->send_block = clamp_buffer(snd) - 100;
    h.set_recv_block(c->recv_block);
    h.set_send_block(c->send_block);
    // With refuse -1 the answer carries ok 0, yet the record is kept and 1 returned, with message
    // 863's text added to the log line.
    h.set_ok(refuse == -1 ? 0 : 1);
    std::string own = client_name();
    // With own_host_name the machine's host name replaces ClientName, and the allowed-peer check
    // below is skipped; one byte is kept back so the name is always terminated.
    if (own_host_name) {
        char hn[256] = {};
        own = gethostname(hn, sizeof hn - 1) == 0 ? std::string(hn) : std::string("<<unknown>>");
    }
    h.set_name(own);
    agent_state* st = agent_state_get();
    h.set_flags(st ? st->host_type : 4);
    // This side's protocol version goes in mtime and ctime, the fields the connecting side reads
    // it from.
    h.set_mtime(int32_t(PROTOCOL_VERSION_MAJOR));
    h.set_ctime(int32_t(PROTOCOL_VERSION_MINOR));
    // A refused peer is still sent the answer with ok 0 before its record is released.
    if (!own_host_name && secure_peer_allowed(c) < 0) {
        h.set_ok(0);
        agent_log(0x8002, 925, "Connection refused...the remote IP is not an Allowed Peer!");
        if (sock_send_msg(c, h.message()) < 0) log_error(c->last_socket_error, 538);
        sock_release(c);
        return -1;
    }
    if (sock_send_msg(c, h.message()) < 0) {
        log_error(c->last_socket_error, 538);
        sock_release(c);
        return -1;
    }
    agent_log(1, 862, c->peer_name, refuse == -1 ? log_message_text(863) : std::string());
    return 1;
}

int sock_accept(std::string& peer_name, connection_record** out, int refuse, bool hello) {
    return accept_common(peer_name, out, refuse, hello, false);
}

// Polled accepts always do the hello and pass true as own_host_name, so they send the host name
// and skip the allowed-peer check.
int sock_accept_polled(std::string& peer_name, connection_record** out, int refuse) {
    return accept_common(peer_name, out, refuse, true, true);
}

bool secure_peer_any_configured() {
    config_record* cfg = config_get();
    if (!cfg) return false;
    return std::any_of(cfg->AllowedPeer.begin(), cfg->AllowedPeer.end(), [](const std::string& e) { return !e.empty(); });
}

// 0 allows and -1 refuses; no configuration, no peer address or a non-IPv4 peer refuses, while a
// list with no nonempty entry allows every peer. Host-name entries are resolved on each call, and
// one that cannot be resolved is logged and compared as 0.0.0.0.
int secure_peer_allowed(connection_record* c) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (!c || getpeername(c->socket, reinterpret_cast<sockaddr*>(&sa), &len) < 0 || sa.sin_family != AF_INET)
        return -1;
    const std::string peer = dotted(sa.sin_addr);
    config_record* cfg = config_get();
    if (!cfg) return -1;
    bool any = false;
    for (const std::string& entry : cfg->AllowedPeer) {
        if (entry.empty()) continue;
        any = true;
        std::string text;
        in_addr a{};
        if (inet_pton(AF_INET, entry.c_str(), &a) == 1) {
            text = entry;  // a dotted entry is compared as written
        } else if (resolve_ipv4(entry, a)) {
            text = dotted(a);
        } else {
            agent_log(0x8002, 925, "Unable to resolve hostname of Allowed Peer !");
            text = "0.0.0.0";
        }
        if (text == peer) return 0;
    }
    return any ? -1 : 0;
}
