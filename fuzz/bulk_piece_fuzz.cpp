// Bulk pieces as a peer sends them: data blocks (or anything else) of any
// code, sequence, total, length and flag. The first byte chooses the reader:
// the agent's handler side (two pieces, the override text and the descriptor,
// under a cap the second byte chooses), or the client of the package-stream
// requests reading an answer (acknowledgements, then the status, log and
// bitmask pieces).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/client/package_request.h"
#include "agent/transfer/bulk_piece.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::agent_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool client = data[0] & 1;
    const uint32_t cap = data[1] == 0 ? BDTSEND_PIECE_MAX : uint32_t(data[1]) * 64;
    fuzz::fed_connection c({data + 2, size - 2});
    if (!c.get()) return 0;
    if (client) {
        std::string log;
        std::vector<uint32_t> words;
        int status = 0;
        bdtsend_request(c.get(), "D-package", "override", log, words, status, FPSTREAM_FLAG_INSTALL);
    } else {
        std::string piece;
        if (bdtsend_get(c.get(), piece, cap) == 0) bdtsend_get(c.get(), piece, cap);
    }
    return 0;
}
