#include "agent/run/agent_init.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/base/progress.h"
#include "agent/base/state.h"
#include "agent/conn/connection.h"
#include "agent/conn/registry.h"
#include "agent/machine/startup.h"
#include "agent/packages/engine_hooks.h"
#include "comm/comm.h"
#include "platform/error.h"
#include "platform/net.h"
#include "toollib/toollib.h"

namespace {

// This host's own IPv4 address (platform layer: "\etc\wlocalhost" through
// the drive mapping, else the host name's, else an interface's).
bool own_address(plat::net::ipv4& out) {
    auto a = plat::net::own_ipv4_address();
    if (!a) return false;
    out = *a;
    return true;
}

// The start-up line of this host's address, with the rule that chose it, so
// that an administrator of a machine with several networks sees what the
// agent gives out.
std::string own_address_line(const plat::net::own_address& own) {
    using plat::net::own_rule;
    const std::string line = "IP Address: " + plat::net::dotted(*own.address);
    switch (own.rule) {
    case own_rule::wlocalhost: return line + " (named in \\etc\\wlocalhost)";
    case own_rule::host_name: return line + " (the host name's)";
    case own_rule::loopback_host_name: break;
    }
    std::string why;
    if (own.address == own.host_name_address) why = "the host name's, a loopback address";
    else if (own.host_name_address)
        why = "the first interface's: the host name gives the loopback address " +
              plat::net::dotted(*own.host_name_address);
    else why = "the first interface's: the host name gives no address";
    return line + " (" + why +
           "; a stream handle made for a connection names the address its peer reached instead, unless "
           "\\etc\\wlocalhost names one)";
}

// Where the communication library reaches the agent: the progress meter's
// received bytes, the lingering close, the reserved-port bind and the stream
// time limit of the configuration. Its yield stays the library's own: the
// agent runs no cooperative thread, so a stream's wait blocks in the kernel
// for its whole limit instead of giving way every second.
void install_comm_hooks() {
    comm_agent_hooks h;
    h.misc_add_received = [](int bytes) { misc_add_received(bytes); };
    h.sock_close_linger = sock_close_linger;
    h.init_bind_below = [](int* port) { return port ? init_bind_below(*port) : -1; };
    h.bdt_comm_packet_timeout = [] {
        const config_record* cfg = config_get();
        return cfg ? int(cfg->BDTCommPacketTimeout) : 600;
    };
    comm_set_agent_hooks(h);
}

void release_listening() {
    connection_record* l = registry_listening();
    registry_set_listening(nullptr);
    sock_release(l);
}

}  // namespace

int init_service_port(int& port) {
    port = plat::net::service_port("kveagent").value_or(6543);
    return 0;
}

int init_listen(int port, int bind) {
    agent_state* st = agent_state_get();
    if (!st) return -1;
    const plat::net::own_address own = plat::net::own_ipv4_choice();
    if (own.address) {
        log_note("Hostname: " + plat::net::host_name().value_or(""));
        log_note(own_address_line(own));
    } else {
        log_warning("** Could not determine hostinfo via Stack **");
    }
    if (!registry_listening()) {
        registry_set_listening(sock_new_conn(0));
        if (!registry_listening()) {
            agent_log(LOG_FATAL, 857);
            return -1;
        }
    }
    int s = registry_listening()->wire.socket;
    if (plat::net::set_reuse_address(s) < 0) {
        log_error(int(plat::win32_from_errno(errno)), 555);
        release_listening();
        return -1;
    }
    if (bind && plat::net::bind_ipv4(s, plat::net::ANY_ADDRESS, uint16_t(port)) < 0) {
        log_error(int(plat::win32_from_errno(errno)), 556);
        release_listening();
        return -1;
    }
    // A backlog of one would turn a burst of servers connecting at once into
    // dropped handshakes and retransmissions; let the kernel queue them.
    if (plat::net::listen(s) < 0) {
        log_error(int(plat::win32_from_errno(errno)), 557);
        release_listening();
        return -1;
    }
    return 0;
}

int init_bind_below(int& port) {
    int s = plat::net::open_stream();
    if (s < 0) {
        std::printf("error %d from socket\n", plat::crt_errno(errno));
        return -1;
    }
    plat::net::ipv4 addr = 0;
    if (!plat::net::host_name()) {
        std::printf("error %d from gethostname\n", plat::crt_errno(errno));
        plat::net::close(s);
        return -1;
    }
    if (!own_address(addr)) {
        std::printf("error %d from gethostbyname\n", plat::crt_errno(errno));
        plat::net::close(s);
        return -1;
    }
    for (unsigned p = uint16_t(port); p > 1024; --p) {
        if (plat::net::bind_ipv4(s, addr, uint16_t(p)) == 0) {
            port = int(p);
            return s;
        }
        if (errno != EADDRINUSE) break;
    }
    plat::net::close(s);
    return -1;
}

int agent_init(int listen, const char* log_path, int port) {
    agent_state* st = agent_state_create();
    if (!st) return -1;
    if (init_config_defaults() < 0) return -1;
    if (st->init_nesting > 0) return 0;
    st->init_nesting = 1;
    packages_install_engine_hooks();
    install_comm_hooks();
    log_open(log_path);
    if (log_find_catalogs() != 0) {
        st->init_nesting = 0;
        return -6;
    }
    agent_log(LOG_NOTE, 877, "Windows NT", 4, 9);
    log_note(AGENT_RELEASE_TEXT);
    agent_log(LOG_NOTE, 878);
    if (mp_net_startup() != 0) {
        log_error(plat::crt_errno(errno), 558);
        return -1;
    }
    auto temp = tool_temp_dir();
    if (!temp) {
        log_failure("Error accessing TEMP directory.");
        agent_cleanup();
        log_close();
        agent_state_destroy();
        return -5;
    }
    agent_log(LOG_HELD | LOG_PLAIN, 879, *temp);
    st->temp_dir = *temp;
    agent_log(LOG_NOTE, 913, st->nls_path);
    if (port == 0) {
        int p = 6543;
        init_service_port(p);
        st->tcp_port = p;
    }
    // Said once it is true: a port that is taken is logged by init_listen.
    if (!listen) return 0;
    if (init_listen(st->tcp_port.load(), 1) < 0) return -1;
    log_note("Listening on Port: " + std::to_string(st->tcp_port.load()));
    return 0;
}

int agent_cleanup() {
    agent_state* st = agent_state_get();
    if (!st) return 0;
    if (--st->init_nesting != 0) {
        if (st->init_nesting < 0) st->init_nesting = 0;
        return 0;
    }
    while (connection_record* c = registry_first()) sock_release(c);
    mp_net_cleanup(0);
    registry_set_listening(nullptr);
    log_op_done(1292, 886);
    return 0;
}
