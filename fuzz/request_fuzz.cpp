// Requests as a peer sends them over the agent protocol: the header and its
// byte-order rule, lengths against the buffer, the texts' terminators. Any
// bytes; the stream ends where the input does.
#include <cstddef>
#include <cstdint>

#include "agent/agent_state.h"
#include "agent/connection.h"
#include "agent/request_loop.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    agent_state_create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fed_socket peer({data, size});
    connection_record* c = sock_new_conn(peer.take());
    if (!c) return 0;
    c->send_block = c->recv_block = 2048;
    request_record r;
    for (int i = 0; i < 64 && sock_recv_request(c, r) >= 0; ++i) {
        (void)r.path();
        (void)r.path2();
        (void)r.name();
        (void)command_lookup(r.code());
    }
    sock_release(c);
    return 0;
}
