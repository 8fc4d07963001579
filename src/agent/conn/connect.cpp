/*
 * Opens outgoing agent connections. A socket is connected to the host's IPv4 address within the
 * caller's time limit and switched to blocking, then a hello carrying names, block sizes, host
 * type and protocol version is exchanged. A peer may answer with a redirect, which
 * sock_connect_redirect_at follows once after a three-second pause, and sock_connect_group chains
 * several hosts' records through next_in_group. sock_close sends a goodbye to one record, waits
 * for its answer and releases the record when its use count reaches zero. After the record exists,
 * each failure releases it and returns null.
 */
#include "agent/conn/connect.h"

#include <algorithm>
#include <cerrno>

#include "agent/base/failure_level.h"
#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/conn/hello.h"
#include "agent/conn/messages.h"
#include "agent/conn/registry.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/net.h"

connection_record* sock_connect(const std::string& host, connect_limit& limit, int& redirect_port, int port,
                                int unreachable_level) {
    return sock_connect_named(host, limit, redirect_port, port, hello_own_name(), unreachable_level);
}

connection_record* sock_connect_named(const std::string& host, connect_limit& limit, int& redirect_port, int port,
                                      const std::string& name, int unreachable_level) {
    // Zeroed first, so a caller sees 0 after every outcome except a redirect.
    redirect_port = 0;
    connection_record* c = sock_new_conn(0);
    if (!c) {
        agent_log(LOG_PLAIN | LOG_FAILED, 857);
        return nullptr;
    }
    // Why the peer was not reached goes at the caller's level; a socket call
    // of this machine's own that fails is an error whoever asked.
    auto level_of = [&](int error) { return net_failure_level(error, unreachable_level); };
    // A msgno of 0 means the failure was already logged; the record is released in every case.
    auto fail = [&](int error, int msgno) -> connection_record* {
        if (msgno) log_error(error, msgno, level_of(error));
        sock_release(c);
        return nullptr;
    };
    // For example port 0 or 70000; such a port fails before any look-up.
    if (port < 1 || port > 65535) {
        // Nobody listens at such a port: the peer cannot be reached there.
        plat::set_last_error(plat::WSA_EINVAL);
        log_error(int(plat::WSA_EINVAL), 534, unreachable_level);
        return fail(0, 0);
    }
    const auto address = plat::net::resolve_ipv4(host);
    // An unresolvable host is logged with the host-not-found code.
    if (!address) return fail(int(plat::WSA_HOST_NOT_FOUND), 533);
    if (plat::net::connect_ipv4(c->wire.socket, *address, uint16_t(port)) < 0) {
        int e = errno;
        // These errno values mean the connect goes on in the background, and anything else fails
        // at once.
        if (e != EINPROGRESS && e != EINTR && e != EAGAIN) return fail(int(plat::win32_from_errno(e)), 534);
        int64_t started = plat::monotonic_seconds();
        for (;;) {
            // Recomputed on each pass: 5 s and 250000 µs give 5250 ms; a negative result is
            // clamped to 0, so the wait returns at once.
            long ms = limit.seconds * 1000 + limit.micros / 1000;
            int r = plat::net::wait(c->wire.socket, plat::net::WRITABLE, int(std::max(0L, ms)));
            if (r > 0) break;
            if (r == 0) {
                plat::set_last_error(plat::WSA_ETIMEDOUT);
                return fail(int(plat::WSA_ETIMEDOUT), 535);
            }
            int pe = errno;
            log_error(int(plat::win32_from_errno(pe)), 535);
            // Only EINTR retries, and the interruption is logged even then.
            if (pe != EINTR) return fail(0, 0);
            int64_t now = plat::monotonic_seconds();
            // limit is passed by reference, so the whole seconds spent are taken off the caller's
            // own limit and later calls see less time left.
            limit.seconds -= long(now - started);
            started = now;
            if (limit.seconds <= 0) {
                plat::set_last_error(plat::WSA_ETIMEDOUT);
                return fail(int(plat::WSA_ETIMEDOUT), 535);
            }
        }
    }
    int pending = 0;
    // Writability only ends the wait; the socket's pending error says whether the connect itself
    // succeeded.
    if (plat::net::pending_error(c->wire.socket, pending) < 0) {
        int e = int(plat::win32_from_errno(errno));
        log_error(e, 537);
        sock_release(c);
        plat::set_last_error(uint32_t(e));
        return nullptr;
    }
    if (pending) {
        int e = int(plat::win32_from_errno(pending));
        c->wire.last_error = e;
        log_error(e, 534, level_of(e));
        sock_release(c);
        plat::set_last_error(uint32_t(e));
        return nullptr;
    }
    sock_set_linger(c->wire.socket);
    // Connected: from here on the receives wait in the kernel.
    if (plat::net::set_blocking(c->wire.socket) == 0) c->wire.blocking = true;

    // The hello proposes this side's socket buffer sizes as block sizes and sends ok as 1.
    request_record hello;
    hello.clear(MSG_HELLO);
    hello.set_ok(1);
    hello.set_name(name);
    int32_t snd = 0, rcv = 0;
    if (!hello_buffer_sizes(c->wire.socket, snd, rcv)) return fail(0, 0);
    hello.set_send_block(snd);
    hello.set_recv_block(rcv);
    if (sock_send_request(c, hello) < 0) return fail(c->wire.last_error, 538);
    // The same record is reused to hold the peer's answer.
    if (sock_recv_request(c, hello) < 0) return fail(c->wire.last_error, 539);
    if (hello.ok() == 0) {
        agent_log(LOG_PLAIN | unreachable_level, 858);
        return fail(0, 0);
    }
    // The redirect port goes back to the caller and the record is released; following it is left
    // to the caller.
    if (hello.code() == MSG_REDIRECT) {
        redirect_port = hello.value();
        return fail(0, 0);
    }
    int32_t sb = hello.send_block(), rb = hello.recv_block();
    // Both sizes the peer answers must lie within BLOCK_SIZE_MIN..BLOCK_SIZE_MAX, or the
    // connection is dropped.
    if (sb < BLOCK_SIZE_MIN || sb > BLOCK_SIZE_MAX || rb < BLOCK_SIZE_MIN || rb > BLOCK_SIZE_MAX) {
        agent_log(LOG_NOTE | unreachable_level, MSG_TEXT,
                  "Peer " + host + " proposed block sizes " + std::to_string(sb) + "/" + std::to_string(rb) +
                      " outside 64..65536; connection dropped.");
        plat::set_last_error(plat::WSA_EINVAL);
        return fail(0, 0);
    }
    c->send_block = sb;
    c->recv_block = rb;
    // One owner to start; sock_close decrements the count and releases at zero.
    c->use_count = 1;
    c->peer_name = std::string(hello.name());
    c->peer_host_type = uint32_t(hello.flags());
    c->peer_version_major = uint32_t(hello.mtime());
    c->peer_version_minor = uint32_t(hello.ctime());
    // An older peer version only warns, and the connection is still returned.
    if (!sock_peer_version_ok(c->peer_version_major, c->peer_version_minor))
        agent_log(LOG_PLAIN | LOG_WARNING, 860, PEER_VERSION_MIN_MAJOR, PEER_VERSION_MIN_MINOR);
    return c;
}

connection_record* sock_connect_redirect(const std::string& host, connect_limit& limit, int unreachable_level) {
    agent_state* st = agent_state_get();
    // Uses the agent's TCP port, or 6543 when there is no agent state.
    return sock_connect_redirect_at(host, limit, st ? st->tcp_port.load() : 6543, unreachable_level);
}

connection_record* sock_connect_redirect_at(const std::string& host, connect_limit& limit, int port,
                                            int unreachable_level) {
    int redirect = 0;
    connection_record* c = sock_connect(host, limit, redirect, port, unreachable_level);
    // A redirect is followed only when the first try failed with a nonzero redirect port.
    if (!c && redirect != 0) {
        if (redirect < 1 || redirect > 65535) {
            agent_log(LOG_NOTE | unreachable_level, MSG_TEXT,
                      "Redirect to invalid port " + std::to_string(redirect) + " ignored.");
            return nullptr;
        }
        agent_log(LOG_PLAIN, log_literal("sleeping..."));
        // Three seconds before the second try, as peers expect; blocks in poll.
        plat::sleep_ms(3000);
        agent_log(LOG_PLAIN, log_literal("reconnecting to port " + std::to_string(redirect) + "..."));
        int ignored = 0;
        // The second try's redirect is discarded, so at most one redirect is followed, and the
        // same limit object carries on.
        c = sock_connect(host, limit, ignored, redirect, unreachable_level);
    }
    return c;
}

// Walks a null-terminated host list, logging and skipping hosts that fail and linking the rest in
// list order. Returns the head, or null when none connected or hosts is null.
connection_record* sock_connect_group(const char* const* hosts, connect_limit& limit, int unreachable_level) {
    connection_record* first = nullptr;
    connection_record* last = nullptr;
    for (; hosts && *hosts; ++hosts) {
        connection_record* c = sock_connect_redirect(*hosts, limit, unreachable_level);
        if (!c) {
            agent_log(LOG_PLAIN | unreachable_level, 856, *hosts);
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
    r.clear((stop || (c->peer_host_type & 0x1000000)) ? 13 : 9);
    r.set_name(hello_own_name());
    // The goodbye goes to this record alone, never to the rest of a group.
    connection_record* next = c->next_in_group;
    c->next_in_group = nullptr;
    int sent = sock_send_request(c, r);
    if (sent < 0) {
        // The link is restored on each path, so a failed goodbye leaves the group chain intact and
        // the record unreleased.
        c->next_in_group = next;
        log_error(c->wire.last_error, 538, net_failure_level(c->wire.last_error));
        return -1;
    }
    if (sock_recv_request(c, r) < 0) {
        c->next_in_group = next;
        log_error(c->wire.last_error, 539, net_failure_level(c->wire.last_error));
        return -1;
    }
    c->next_in_group = next;
    agent_log(LOG_PLAIN, 864, c->peer_name);
    // Released only when this was the last use.
    if (--c->use_count <= 0) sock_release(c);
    return 0;
}

