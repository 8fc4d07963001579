// A name list (the answer to a directory listing) as a peer sends it: data
// blocks of any code, length and flag, texts with or without their NUL.
#include <cstddef>
#include <cstdint>

#include "agent/agent_state.h"
#include "agent/name_list.h"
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
    strvec names;
    (void)cmd_recv_name_list(c, names);
    sock_release(c);
    return 0;
}
