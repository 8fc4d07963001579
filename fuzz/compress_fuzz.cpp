// compress(1) data as a transfer brings it: any bytes, in blocks whose size
// the first byte chooses, with an announced size or none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/compress_decode.h"
#include "fuzz_support.h"

namespace {

class pieces : public lzw_block_source {
public:
    pieces(std::span<const uint8_t> data, std::size_t piece) : data_(data), piece_(piece) {}
    int recv_block(lzw_block& out) override {
        if (pos_ > data_.size() || (pos_ == data_.size() && ended_)) return -1;
        const std::size_t n = std::min(piece_, data_.size() - pos_);
        out.code = n < piece_ ? 11 : 10;
        out.ok = 1;
        out.value = seq_++;
        out.payload = data_.subspan(pos_, n);
        pos_ += n;
        ended_ = out.code == 11;
        return 1;
    }
    int reply(int, uint32_t) override { return 0; }

private:
    std::span<const uint8_t> data_;
    std::size_t piece_, pos_ = 0;
    uint32_t seq_ = 0;
    bool ended_ = false;
};

struct counting_sink : lzw_sink {
    int write(std::span<const uint8_t> b) override {
        total += b.size();
        return 0;
    }
    std::size_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64 * 64;
    std::span<const uint8_t> rest(data + 1, size - 1);
    pieces src(rest, piece);
    counting_sink sink;
    lzw_state st;
    (void)compress_decode(st, (data[0] & 1) ? uint32_t(rest.size()) : LZW_UNKNOWN_SIZE, src, sink);
    return 0;
}
