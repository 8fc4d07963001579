// A bulk-data-transfer handle text as a peer names it: address, port and key
// fields, any bytes up to the first NUL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/bdt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bdt_endpoint_key key;
    int err = 0;
    (void)bdt_parse_handle(text.c_str(), &key, &err);
    return 0;
}
