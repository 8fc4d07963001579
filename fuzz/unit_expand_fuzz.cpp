// The unit expander on hostile unit streams: a compressed (and, by the first
// byte, checksummed) channel over any bytes must end in data, the end or a
// clean error, never a crash or a read outside its buffers. Every payload
// is also expanded on its own, and every block the compressor makes must
// expand back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "package/channel/ioch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int mode = data[0];
    const uint8_t* body = data + 1;
    size_t n = size - 1;

    ioch_ptr in(ioch_mem_init(body, n));
    ioch_set_modes(in.get(), 0, 1, mode & 1);
    char buf[4096];
    while (ioch_read(in.get(), buf, sizeof buf) > 0) {
    }

    std::vector<unsigned char> out;
    if (ioch_expand_payload(mode & 2, body, n, out) >= 0 && out.size() > IOCH_BLOCK_SIZE) std::abort();

    if (n > 0 && n <= IOCH_BLOCK_SIZE) {
        std::vector<unsigned char> unit;
        int len = ioch_compress_unit(body, int(n), unit);
        std::vector<unsigned char> back;
        if (len < 2 || ioch_expand_payload(unit[0] & 0x80, unit.data() + 2, unit.size() - 2, back) != int(n) ||
            std::vector<unsigned char>(body, body + n) != back)
            std::abort();
    }
    return 0;
}
