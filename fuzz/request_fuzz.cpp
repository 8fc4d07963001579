// Requests as a peer sends them over the agent protocol: the header and its
// byte-order rule, lengths against the buffer, the texts' terminators. Any
// bytes; the stream ends where the input does.
#include <cstddef>
#include <cstdint>

#include "agent/base/state.h"
#include "agent/conn/connection.h"
#include "agent/conn/messages.h"
#include "agent/requests/request_loop.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::agent_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fed_connection c({data, size});
    if (!c.get()) return 0;
    request_record r;
    for (int i = 0; i < 64 && sock_recv_request(c.get(), r) >= 0; ++i) {
        (void)r.path();
        (void)r.path2();
        (void)r.name();
        (void)command_lookup(r.code());
    }
    return 0;
}
