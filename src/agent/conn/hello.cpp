/*
 * Gives the hello its own name from the configuration and its block sizes from the socket's
 * buffers.
 */
#include "agent/conn/hello.h"

#include <algorithm>
#include <cerrno>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "platform/error.h"
#include "platform/net.h"

std::string hello_own_name() {
    config_record* cfg = config_get();
    return cfg ? cfg->ClientName : std::string("<UNKNOWN>");
}

bool hello_buffer_sizes(int socket, int32_t& send, int32_t& receive) {
    int snd = 0, rcv = 0;
    if (!plat::net::buffer_sizes(socket, snd, rcv)) {
        log_error(int(plat::win32_from_errno(errno)), 537);
        return false;
    }
    // A 64 KiB send buffer gives 2048, and a 256-byte one gives 512.
    send = std::clamp(snd, 512, 2048);
    receive = std::clamp(rcv, 512, 2048);
    return true;
}
