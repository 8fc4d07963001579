/*
 * Checks a peer's protocol version against the minimum and closes sockets with or without a
 * 5-second linger; a socket of -1 is taken as already closed and gives 0.
 */
#include "agent/conn/connection.h"

#include <cerrno>

#include "agent/base/log.h"
#include "platform/error.h"
#include "platform/net.h"

namespace {


int set_linger(int s, bool on) { return plat::net::set_linger(s, on, 5); }

}  // namespace

int sock_peer_version_ok(uint32_t major, uint32_t minor) {
    // A major above the minimum passes whatever its minor: 3.0 passes, 2.1 fails and 2.2 passes.
    return major > PEER_VERSION_MIN_MAJOR || (major == PEER_VERSION_MIN_MAJOR && minor >= PEER_VERSION_MIN_MINOR);
}

int sock_close_linger(int s) {
    if (s == -1) return 0;
    set_linger(s, true);
    return plat::net::close(s);
}

int sock_close_nolinger(int s) {
    if (s == -1) return 0;
    set_linger(s, false);
    return plat::net::close(s);
}

int sock_set_linger(int s) {
    if (s == -1) return 0;
    int r = set_linger(s, true);
    if (r < 0) log_error(int(plat::win32_from_errno(errno)), 555);
    return r;
}

