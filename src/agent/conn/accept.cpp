#include "agent/conn/accept.h"

#include <cerrno>

#include "agent/base/failure_level.h"
#include "agent/base/log.h"
#include "agent/base/log_flood.h"
#include "agent/base/state.h"
#include "agent/conn/allowed_peers.h"
#include "agent/conn/hello.h"
#include "agent/conn/messages.h"
#include "agent/conn/registry.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/net.h"
#include "platform/pause_gate.h"

namespace {

int accept_peer(int listen_socket, plat::net::endpoint& peer) {
    for (;;) {
        // Blocking: the connection's receives wait in the kernel.
        int s = plat::net::accept(listen_socket, &peer, false);
        if (s >= 0) return s;
        int e = errno;
        const int error = int(plat::win32_from_errno(e));
        if (connection_record* l = registry_listening()) l->wire.last_error = error;
        // A peer gone before it was taken is a warning; no descriptors or
        // memory left on this machine an error.
        log_error(error, 541, net_failure_level(error));
        if (e == EINTR) continue;
        // Out of descriptors or kernel memory: the peer stays queued and the
        // listening socket stays readable, so an immediate retry would spin.
        // Give the connections a slice to end first.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) plat::sleep_ms(1000);
        return -1;
    }
}

}  // namespace

int sock_accept_raw(int listen_socket, std::string& peer_address) {
    plat::net::endpoint peer;
    const int s = accept_peer(listen_socket, peer);
    if (s >= 0) peer_address = plat::net::dotted(peer.address);
    return s;
}

namespace {

// The accept loop's wait for a peer: blocks without a bound until a peer
// waits or a stop is signalled, so that an idle agent has no wake-up at all.
// Once stopping, one-second slices, as the loop then watches the last
// connections end and its grace run out. > 0 a peer, 0 none, -1 a failure.
int wait_for_peer(connection_record* listening, agent_state* st) {
    if (st->stop_wake < 0 || st->has(AS_STOP)) return sock_wait_accept(listening, 0);
    plat::net::watch w[2] = {{listening->wire.socket, plat::net::READABLE, 0},
                             {st->stop_wake, plat::net::READABLE, 0}};
    const int r = plat::net::wait_any(w, -1);
    if (r < 0) {
        if (errno == EINTR) return 0;
        listening->wire.last_error = int(plat::win32_from_errno(errno));
        log_error(listening->wire.last_error, 535);
        return -1;
    }
    if (w[1].revents) plat::net::wake_clear(st->stop_wake);
    return w[0].revents ? 1 : 0;
}

int accept_common(std::string& peer_name, connection_record** out, int refuse, bool hello, bool polled) {
    agent_state* st = agent_state_get();
    connection_record* listening = registry_listening();
    if (!st || !listening || !out) return -1;
    *out = nullptr;
    int empty = 0;
    // A paused service holds here: before each wait, and after a wait that a
    // new peer ended (the peer then waits, unanswered, until the service
    // goes on). A stop opens the gate.
    auto stopping = [st] { return st->has(AS_STOP); };
    for (;;) {
        if (!polled) plat::pause_gate_pass(stopping);
        int r = polled ? sock_wait_readable(listening, 0) : wait_for_peer(listening, st);
        if (r > 0 && !polled && plat::pause_gate_closed() && !stopping()) continue;
        if (r > 0) break;
        if (r < 0) return r;
        if (polled) {
            if (++empty >= 10) return -99;
        } else if (st->has(AS_STOP)) {
            return 0;
        }
    }
    plat::net::endpoint peer;
    int s = accept_peer(listening->wire.socket, peer);
    if (s < 0) return -1;
    connection_record* c = sock_new_conn(s);
    if (!c) {
        plat::net::close(s);  // nobody else will ever close it
        agent_log(LOG_PLAIN | LOG_FAILED, 857);
        return -1;
    }
    if (peer.kind == plat::net::family::ipv4) c->accepted_peer = peer.address;
    // The hello names the peer (no reverse look-up: its answer would never
    // be used). Without the hello it is left to the connection's own thread.
    if (hello) {
        const hello_answer answer = polled ? hello_answer::host_name_any_peer : hello_answer::client_name_allowed_peers;
        if (sock_accept_hello(c, peer_name, refuse, answer, {}, round_wait::never) < 0) return -1;
    }
    *out = c;
    return 1;
}

}  // namespace

int sock_accept_hello(connection_record* c, std::string& peer_name, int refuse, hello_answer answer,
                      const std::function<void()>& admitted, round_wait wait) {
    // Until the peer is allowed, the lines of a host no entry admits are held
    // back (log_flood.h): such a host must not flood the log.
    const bool checked = answer == hello_answer::client_name_allowed_peers;
    log_flood_scope held(checked && !(c->accepted_peer && peer_may_be_admitted(*c->accepted_peer)));
    request_record h;
    if (sock_recv_request(c, h) < 0) {
        log_error(c->wire.last_error, 539, net_failure_level(c->wire.last_error));
        sock_release(c);
        return -1;
    }
    if (h.ok() == 0) {
        plat::set_last_error(uint32_t(h.error()));
        agent_log(LOG_PLAIN | LOG_WARNING, 861);
        sock_release(c);
        return -1;
    }
    c->peer_name = std::string(h.name());
    peer_name = c->peer_name;
    int32_t snd = 0, rcv = 0;
    if (!hello_buffer_sizes(c->wire.socket, snd, rcv)) {
        sock_release(c);
        return -1;
    }
    c->recv_block = rcv - 100;
    c->send_block = snd - 100;
    h.set_recv_block(c->recv_block);
    h.set_send_block(c->send_block);
    h.set_ok(refuse == -1 ? 0 : 1);
    std::string own = hello_own_name();
    if (!checked) own = plat::net::host_name().value_or("<<unknown>>");
    h.set_name(own);
    agent_state* st = agent_state_get();
    h.set_flags(st ? st->host_type : 4);
    h.set_mtime(int32_t(PROTOCOL_VERSION_MAJOR));
    h.set_ctime(int32_t(PROTOCOL_VERSION_MINOR));
    if (checked && secure_peer_allowed(c, wait) < 0) {
        h.set_ok(0);
        log_flood_scope refused;  // a refused peer is a host no entry admits
        log_warning("Connection refused...the remote IP is not an Allowed Peer!");
        if (sock_send_request(c, h) < 0) log_error(c->wire.last_error, 538, net_failure_level(c->wire.last_error));
        sock_release(c);
        return -1;
    }
    held.end();
    if (admitted) admitted();
    if (sock_send_request(c, h) < 0) {
        log_error(c->wire.last_error, 538, net_failure_level(c->wire.last_error));
        sock_release(c);
        return -1;
    }
    agent_log(LOG_PLAIN, 862, c->peer_name, refuse == -1 ? log_message_text(863) : std::string());
    return 1;
}

int sock_accept(std::string& peer_name, connection_record** out, int refuse, bool hello) {
    return accept_common(peer_name, out, refuse, hello, false);
}

int sock_accept_polled(std::string& peer_name, connection_record** out, int refuse) {
    return accept_common(peer_name, out, refuse, true, true);
}
