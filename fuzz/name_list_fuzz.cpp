// A name list (the answer to a directory listing) as a peer sends it: data
// blocks of any code, length and flag, texts with or without their NUL.
#include <cstddef>
#include <cstdint>

#include "agent/base/state.h"
#include "agent/transfer/name_list.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::agent_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fed_connection c({data, size});
    strvec names;
    if (c.get()) (void)cmd_recv_name_list(c.get(), names);
    return 0;
}
