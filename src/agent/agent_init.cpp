/*
 * Brings the agent up and tears it down. agent_init creates the shared state, opens the log and
 * finds the message catalogues, starts networking, records the temp directory, allocates the
 * two-byte compress_magic buffer, settles the TCP port and, when asked, opens the listening socket
 * through init_listen. init_nesting gates the work: only a call that finds it at zero does
 * anything, and agent_cleanup undoes the work only when its decrement reaches zero. The listening
 * record lives in agent_state and is swapped only under connections_mutex. init_bind_below is
 * separate: it binds a fresh socket at a port or the nearest free one below it.
 */
#include "agent/agent_init.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "agent/agent_log.h"
#include "agent/engine_hooks.h"
#include "agent/agent_state.h"
#include "agent/config.h"
#include "agent/connection.h"
#include "agent/mp_platform.h"
#include "platform/error.h"
#include "platform/hostaddr.h"
#include "toollib/toollib.h"

// Global two-byte buffer owned by this file: allocated in agent_init, freed by free_magic, and
// null before init, after cleanup or when the allocation failed.
unsigned char* compress_magic = nullptr;

namespace {

// Turns a socket call's errno into the platform error code that log_error reports.
int sock_error_from_errno(int e) { return int(plat::win32_from_errno(e)); }

void free_magic() {
    // Freed with the same size it was allocated with; resetting to null means a second call frees
    // nothing.
    if (compress_magic) counted_free(compress_magic, 2);
    compress_magic = nullptr;
}

// This host's own IPv4 address (platform layer: "\etc\wlocalhost" through
// the drive mapping, else the host name's, else an interface's) and name.
bool own_address(in_addr& out, std::string* name) {
    // The zeroed buffer and the size minus one keep the name terminated even if gethostname
    // truncates it.
    char host[256] = {};
    bool have_name = gethostname(host, sizeof host - 1) == 0;
    // The name is filled even when no address is found, and is empty when gethostname failed.
    if (name) *name = have_name ? host : "";
    auto a = plat::own_ipv4_address();
    if (!a) return false;
    out.s_addr = *a;
    return true;
}

// The listening record is set and cleared on the accept loop's thread, under
// the list's lock, which connection threads hold when they look at it.
void set_listening(agent_state* st, connection_record* l) {
    std::lock_guard lk(st->connections_mutex);
    st->listening = l;
}

void release_listening(agent_state* st) {
    // The record is read before the pointer is cleared, so connection threads stop seeing it
    // before sock_release runs, outside the lock.
    connection_record* l = st->listening;
    set_listening(st, nullptr);
    sock_release(l);
}

}  // namespace

// Reads the service entry with the reentrant lookup; s_port is in network order, hence ntohs.
// Without an entry the port is 6543. Always returns 0.
int init_service_port(int& port) {
    servent se{};
    servent* result = nullptr;
    char buf[1024];
    if (getservbyname_r("kveagent", nullptr, &se, buf, sizeof buf, &result) == 0 && result)
        port = ntohs(uint16_t(result->s_port));
    else
        port = 6543;
    return 0;
}

// Each failure after the record exists logs its error, releases the record and clears the pointer,
// so a later call creates a new one. Returns 0 or -1.
int init_listen(int port, int bind) {
    agent_state* st = agent_state_get();
    if (!st) return -1;
    in_addr addr{};
    std::string host;
    if (own_address(addr, &host)) {
        char dotted[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
        agent_log(0x8002, 925, "Hostname: " + host);
        agent_log(0x8002, 925, std::string("IP Address: ") + dotted);
    } else {
        agent_log(0x8002, 925, "** Could not determine hostinfo via Stack **\n");
    }
    // An existing record is reused, so a repeated call skips creation and goes straight to the
    // socket options.
    if (!st->listening) {
        set_listening(st, sock_new_conn(0));
        if (!st->listening) {
            agent_log(16, 857);
            return -1;
        }
    }
    int s = st->listening->socket;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(uint16_t(port));
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while connections from an earlier run sit in
    // TIME_WAIT.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        log_error(sock_error_from_errno(errno), 555);
        release_listening(st);
        return -1;
    }
    // When bind is zero this step is skipped and listen runs on the socket as it stands.
    if (bind && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        log_error(sock_error_from_errno(errno), 556);
        release_listening(st);
        return -1;
    }
    // A backlog of one would turn a burst of servers connecting at once into
    // dropped handshakes and retransmissions; let the kernel queue them.
    if (::listen(s, SOMAXCONN) < 0) {
        log_error(sock_error_from_errno(errno), 557);
        release_listening(st);
        return -1;
    }
    return 0;
}

// Returns the bound descriptor, not a status, and writes the chosen port back. It tries the given
// port, then each lower one down to 1025, on this host's own address, and stops at the first error
// other than EADDRINUSE. With 6543 busy and 6542 free, port becomes 6542. The start is cut to 16
// bits, so 70000 begins at 4464.
int init_bind_below(int& port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::printf("error %d from socket\n", plat::crt_errno(errno));
        return -1;
    }
    in_addr addr{};
    char host[256] = {};
    // Checked on its own so that this failure gets its own message, even though own_address reads
    // the name again.
    if (gethostname(host, sizeof host - 1) != 0) {
        std::printf("error %d from gethostname\n", plat::crt_errno(errno));
        ::close(s);
        return -1;
    }
    if (!own_address(addr, nullptr)) {
        std::printf("error %d from gethostbyname\n", plat::crt_errno(errno));
        ::close(s);
        return -1;
    }
    for (unsigned p = uint16_t(port); p > 1024; --p) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = addr;
        sa.sin_port = htons(uint16_t(p));
        if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            port = int(p);
            return s;
        }
        if (errno != EADDRINUSE) break;
    }
    ::close(s);
    return -1;
}

// init_config_defaults runs on every call, even a nested one. Returns -6 when no catalogue is
// found, -5 when there is no temp directory, -1 for other failures.
int agent_init(int listen, const char* log_path, int port) {
    agent_state* st = agent_state_create();
    if (!st) return -1;
    if (init_config_defaults() < 0) return -1;
    // While initialized, later calls return 0 and change nothing, not even the count.
    if (st->init_nesting > 0) return 0;
    st->init_nesting = 1;
    packages_install_engine_hooks();
    log_open(log_path);
    if (log_find_catalogs() != 0) {
        // Reset so that a later call can try again.
        st->init_nesting = 0;
        return -6;
    }
    agent_log(0x8002, 877, "Windows NT", 4, 9);
    agent_log(0x8002, 925, AGENT_RELEASE_TEXT);
    agent_log(0x8002, 878);
    if (mp_net_startup() != 0) {
        log_error(plat::crt_errno(errno), 558);
        return -1;
    }
    auto temp = tool_temp_dir();
    if (!temp) {
        agent_log(0x8002, 925, "Error accessing TEMP directory.");
        // init_nesting is 1 here, so agent_cleanup drops it to zero and does its full teardown
        // before the log and the state go.
        agent_cleanup();
        log_close();
        agent_state_destroy();
        return -5;
    }
    agent_log(0x8001, 879, *temp);
    st->temp_dir = *temp;
    agent_log(0x8002, 913, st->nls_path);
    free_magic();
    compress_magic = static_cast<unsigned char*>(counted_alloc(2, 0));
    if (compress_magic) {
        compress_magic[0] = 0x1F;
        compress_magic[1] = 0x9D;
    }
    // Only a zero port triggers the service lookup; otherwise tcp_port keeps whatever value it
    // already holds.
    if (port == 0) {
        int p = 6543;
        init_service_port(p);
        st->tcp_port = p;
    }
    agent_log(0x8002, 925, "Listening on Port: " + std::to_string(st->tcp_port.load()));
    // init_listen has already released its record; here only the magic buffer is freed.
    if (listen && init_listen(st->tcp_port.load(), 1) < 0) {
        free_magic();
        return -1;
    }
    return 0;
}

int agent_cleanup() {
    agent_state* st = agent_state_get();
    if (!st) return 0;
    // The count is clamped at zero, so an extra cleanup call is harmless and leaves it at zero.
    if (--st->init_nesting != 0) {
        if (st->init_nesting < 0) st->init_nesting = 0;
        return 0;
    }
    for (;;) {
        connection_record* head;
        {
            // The lock is held only to read the head; sock_release runs outside it, and the loop
            // ends only when the head reads null.
            std::lock_guard lk(st->connections_mutex);
            head = st->connections;
        }
        if (!head) break;
        sock_release(head);
    }
    mp_net_cleanup(0);
    // Only the pointer is cleared here; the listening record is not released by this function.
    set_listening(st, nullptr);
    log_op_done(1292, 886);
    free_magic();
    return 0;
}
