// compress(1) decoding of any bytes as a compressed transfer: never a crash,
// never a wait for a block the sender will not send, and the transfer stays in
// step (every block but the last is answered once; a failure answers the one
// the sender waits on). One state serves every input, and each input is
// decoded twice, as the transfers of one connection: what one stream leaves in
// the tables and the window must never mislead the next.
//
// Input: one byte of block size (1 + 16 x its value), one byte of options
// (bit 0: size unknown, bit 1: announce one byte too few), then the .Z data.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "agent/transfer/compress_decode.h"

namespace {

class blocks : public lzw_block_source {
public:
    blocks(std::span<const uint8_t> z, std::size_t payload, bool unknown_size) : z_(z), payload_(payload) {
        count_ = (z.size() + payload - 1) / payload;
        // A sender of unknown size ends with a short block, empty if need be.
        if (unknown_size && z.size() % payload == 0) ++count_;
    }
    int recv_block(lzw_block& out) override {
        if (next_ >= count_) std::abort();  // the sender has nothing more to send
        const std::size_t pos = next_ * payload_;
        const std::size_t n = pos < z_.size() ? std::min(payload_, z_.size() - pos) : 0;
        out.code = n < payload_ ? 11 : 10;
        out.ok = 1;
        out.value = uint32_t(next_++);
        out.payload = z_.subspan(std::min(pos, z_.size()), n);
        return 1;
    }
    int reply(int, uint32_t) override {
        ++replies;
        return 0;
    }
    std::size_t received() const { return next_; }

    std::size_t replies = 0;

private:
    std::span<const uint8_t> z_;
    std::size_t payload_, count_ = 0, next_ = 0;
};

struct discard : lzw_sink {
    int write(std::span<const uint8_t> b) override {
        if (b.empty()) std::abort();
        total += b.size();
        return 0;
    }
    std::size_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder logs each refusal on standard output.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t payload = 1 + 16 * std::size_t(data[0]);
    const bool unknown = data[1] & 1, short_by_one = data[1] & 2;
    const std::span<const uint8_t> z(data + 2, size - 2);
    if (z.empty() && !unknown) return 0;  // nothing is sent for an empty source
    uint32_t announced = unknown ? LZW_UNKNOWN_SIZE : uint32_t(z.size());
    if (!unknown && short_by_one) --announced;

    static lzw_state st;
    for (int transfer = 0; transfer < 2; ++transfer) {
        blocks src(z, payload, unknown);
        discard sink;
        const int rc = compress_decode(st, announced, src, sink);
        if (rc != 0 && rc != -1) std::abort();
        if (announced == 0) continue;
        const std::size_t expected = rc == 0 ? src.received() - 1 : src.received();
        if (src.replies != expected) std::abort();
    }
    return 0;
}
