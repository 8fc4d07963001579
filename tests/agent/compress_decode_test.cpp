#include "agent/transfer/compress_decode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

// ncompress's output is the reference .Z data.
bytes compress_with(int bits, const bytes& data) {
    const std::string dir = kvetest::make_temp_dir("z");
    kvetest::write_file(dir + "/in", std::string(data.begin(), data.end()));
    const std::string cmd = "compress -f -c -b" + std::to_string(bits) + " '" + dir + "/in' > '" + dir + "/out'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string z = kvetest::read_file(dir + "/out");
    return bytes(z.begin(), z.end());
}

bytes text_data(std::size_t size, unsigned seed) {
    static const char* words[] = {"agent ", "package ", "transfer ", "the ", "of ", "file ", "block ",
                                  "server\n", "install ", "script ", "and ", "a ", "directory ", "stream\n"};
    std::mt19937 rng(seed);
    bytes out;
    while (out.size() < size) {
        const char* w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(size);
    return out;
}

bytes random_data(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Long runs of one byte make the encoder send codes the decoder is about to
// make (the string-plus-its-first-character case).
bytes repetitive_data(std::size_t size) {
    bytes out;
    for (std::size_t i = 0; out.size() < size; ++i) out.insert(out.end(), 1 + i % 3000, static_cast<uint8_t>('a' + i % 5));
    out.resize(size);
    return out;
}

// Text, then noise that spoils the ratio once the table is full (the encoder
// then sends clear codes), then text again.
bytes mixed_data(std::size_t part) {
    bytes out = text_data(part, 1);
    bytes r = random_data(part, 2), t = text_data(part, 3);
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// A sender as the transfer has it: blocks of `payload` bytes, code 11 for a
// short block; with an unknown size the last block is always code 11 (empty
// when need be). Records every answer.
class fake_source : public lzw_block_source {
public:
    fake_source(bytes z, std::size_t payload, bool unknown_size) : z_(std::move(z)) {
        for (std::size_t pos = 0; pos < z_.size(); pos += payload) {
            const std::size_t n = std::min(payload, z_.size() - pos);
            blocks_.push_back({pos, n, n < payload ? 11 : 10});
        }
        if (unknown_size && (blocks_.empty() || blocks_.back().code == 10)) blocks_.push_back({z_.size(), 0, 11});
    }
    int recv_block(lzw_block& out) override {
        if (next_ >= blocks_.size()) {
            ++overruns;  // the receiver waits for a block that never comes
            return -1;
        }
        const auto& b = blocks_[next_];
        out.code = b.code;
        out.ok = next_ == bad_ok_at ? 0 : 1;
        out.value = static_cast<uint32_t>(next_) + (next_ == bad_seq_at ? 5 : 0);
        out.payload = std::span<const uint8_t>(z_.data() + b.pos, b.len);
        ++next_;
        return 1;
    }
    int reply(int ok, uint32_t value) override {
        replies.emplace_back(ok, value);
        return 0;
    }
    std::size_t blocks() const { return blocks_.size(); }
    std::size_t received() const { return next_; }

    std::vector<std::pair<int, uint32_t>> replies;
    int overruns = 0;
    std::size_t bad_ok_at = SIZE_MAX, bad_seq_at = SIZE_MAX;

private:
    struct blk {
        std::size_t pos, len;
        int code;
    };
    bytes z_;
    std::vector<blk> blocks_;
    std::size_t next_ = 0;
};

struct string_sink : lzw_sink {
    int write(std::span<const uint8_t> b) override {
        out.insert(out.end(), b.begin(), b.end());
        ++writes;
        return fail ? -1 : 0;
    }
    bytes out;
    int writes = 0;
    bool fail = false;
};

struct decode_result {
    int rc;
    bytes out;
    fake_source src;
};

decode_result decode(lzw_state& st, const bytes& z, std::size_t payload, bool unknown_size = false) {
    decode_result r{0, {}, fake_source(z, payload, unknown_size)};
    string_sink sink;
    r.rc = compress_decode(st, unknown_size ? LZW_UNKNOWN_SIZE : static_cast<uint32_t>(z.size()), r.src, sink);
    r.out = std::move(sink.out);
    return r;
}

// After a good transfer every block but the last was acknowledged with its
// own sequence, and the last is left to the final reply.
void expect_in_step(const decode_result& r, const lzw_state& st) {
    EXPECT_EQ(r.src.overruns, 0);
    ASSERT_EQ(r.src.received(), r.src.blocks());
    ASSERT_EQ(r.src.replies.size(), r.src.blocks() - 1);
    for (std::size_t i = 0; i < r.src.replies.size(); ++i) {
        EXPECT_EQ(r.src.replies[i], std::make_pair(1, static_cast<uint32_t>(i)));
    }
    EXPECT_EQ(st.last_sequence, r.src.blocks() - 1);
}

// A divisor of n near the wanted size, so that the data is an exact multiple
// of the payload.
std::size_t exact_payload(std::size_t n, std::size_t want) {
    for (std::size_t p = want; p > 1; --p)
        if (n % p == 0) return p;
    return n;
}

TEST(CompressDecode, DecodesNcompressOutputAtEveryWidth) {
    const std::vector<std::pair<const char*, bytes>> inputs = {
        {"text", text_data(120000, 7)},
        {"repetitive", repetitive_data(150000)},
        {"random", random_data(60000, 9)},
        {"mixed", mixed_data(200000)},
    };
    lzw_state st;  // one connection: tables and stack carry over between transfers
    for (int bits = 10; bits <= 16; ++bits) {
        for (const auto& [name, data] : inputs) {
            const bytes z = compress_with(bits, data);
            ASSERT_EQ(z[2] & 0x1F, bits);
            for (std::size_t payload : {std::size_t(4076), std::size_t(97), exact_payload(z.size(), 3000), z.size()}) {
                for (bool unknown : {false, true}) {
                    SCOPED_TRACE(std::string(name) + " -b" + std::to_string(bits) + " payload " +
                                 std::to_string(payload) + (unknown ? " unknown size" : ""));
                    auto r = decode(st, z, payload, unknown);
                    EXPECT_EQ(r.rc, 0);
                    EXPECT_TRUE(r.out == data);
                    expect_in_step(r, st);
                }
            }
        }
    }
}

// Runs of up to 60000 bytes make strings so long that the table's strings
// outgrow the decoder's bounded window long before the table is full: the
// later entries are rebuilt from their prefixes, also as the code that is
// being made, and reused in later runs.
bytes long_runs(std::size_t size) {
    bytes out;
    for (std::size_t i = 0; out.size() < size; ++i)
        out.insert(out.end(), 1 + (i * 7919) % 60000, static_cast<uint8_t>("xyz"[i % 3]));
    out.resize(size);
    return out;
}

TEST(CompressDecode, StringsBeyondTheWindowBound) {
    const bytes data = long_runs(24u << 20);
    lzw_state st;  // the narrower stream comes after tables with entries rebuilt from prefixes
    for (int bits : {16, 12}) {
        const bytes z = compress_with(bits, data);
        for (std::size_t payload : {std::size_t(4076), std::size_t(61)}) {
            SCOPED_TRACE("-b" + std::to_string(bits) + " payload " + std::to_string(payload));
            auto r = decode(st, z, payload);
            EXPECT_EQ(r.rc, 0);
            EXPECT_TRUE(r.out == data);
            expect_in_step(r, st);
        }
    }
}

TEST(CompressDecode, HeaderAndCodesSplitAcrossTinyBlocks) {
    lzw_state st;
    for (int bits : {10, 16}) {
        const bytes data = mixed_data(20000);
        const bytes z = compress_with(bits, data);
        for (std::size_t payload : {1, 2, 5}) {
            auto r = decode(st, z, payload);
            EXPECT_EQ(r.rc, 0);
            EXPECT_TRUE(r.out == data);
            expect_in_step(r, st);
        }
    }
}

TEST(CompressDecode, EmptyStreams) {
    lzw_state st;
    // An empty file compresses to the header alone.
    const bytes z = compress_with(16, {});
    ASSERT_EQ(z.size(), 3u);
    for (bool unknown : {false, true}) {
        auto r = decode(st, z, 4076, unknown);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out.empty());
        expect_in_step(r, st);
    }
    // Nothing announced: nothing is awaited.
    fake_source none({}, 10, false);
    string_sink sink;
    EXPECT_EQ(compress_decode(st, 0, none, sink), 0);
    EXPECT_EQ(none.received(), 0u);
    EXPECT_TRUE(none.replies.empty());
}

TEST(CompressDecode, RefusesBadHeadersWithOneFailureAnswer) {
    const bytes good = compress_with(12, text_data(5000, 4));
    struct bad_case {
        const char* what;
        bytes z;
    };
    std::vector<bad_case> cases = {
        {"gzip magic", {0x1F, 0x8B, 0x08, 0, 0, 0}},
        {"magic only", {0x1F, 0x9D}},
        {"width 8", {0x1F, 0x9D, 0x88, 'a', 0}},
        {"width 17", {0x1F, 0x9D, 0x91, 'a', 0}},
        {"width 0", {0x1F, 0x9D, 0x80}},
    };
    bytes first_code = good;  // first code 300 after the header: no such entry yet
    first_code[3] = 0x2C;
    first_code[4] = (first_code[4] & 0xFE) | 1;
    cases.push_back({"first code above 255", first_code});
    lzw_state st;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode(st, c.z, 4076);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.out.empty());
        ASSERT_EQ(r.src.replies.size(), 1u);
        EXPECT_EQ(r.src.replies[0].first, 0);
        EXPECT_EQ(r.src.overruns, 0);
    }
}

TEST(CompressDecode, HostileBlocksEndTheTransferInStep) {
    const bytes data = text_data(40000, 5);
    const bytes z = compress_with(14, data);
    lzw_state st;
    string_sink sink;
    {  // a block with ok 0 is answered with a failure
        fake_source src(z, 1000, false);
        src.bad_ok_at = 3;
        EXPECT_EQ(compress_decode(st, uint32_t(z.size()), src, sink), -1);
        ASSERT_EQ(src.replies.size(), 4u);
        EXPECT_EQ(src.replies.back().first, 0);
    }
    {  // a block out of sequence
        fake_source src(z, 1000, false);
        src.bad_seq_at = 2;
        EXPECT_EQ(compress_decode(st, uint32_t(z.size()), src, sink), -1);
        ASSERT_EQ(src.replies.size(), 3u);
        EXPECT_EQ(src.replies.back().first, 0);
    }
    {  // more data than announced
        fake_source src(z, 1000, false);
        EXPECT_EQ(compress_decode(st, uint32_t(z.size() - 10), src, sink), -1);
        EXPECT_EQ(src.replies.back().first, 0);
        EXPECT_EQ(src.overruns, 0);
    }
    {  // a code-11 block before the announced size ends the data short
        auto half = bytes(z.begin(), z.begin() + 2500);
        fake_source short_src(half, 1000, true);
        string_sink s2;
        EXPECT_EQ(compress_decode(st, uint32_t(z.size()), short_src, s2), 0);
        EXPECT_LT(st.received, z.size());
        EXPECT_EQ(short_src.overruns, 0);
    }
    {  // the output cannot be written
        fake_source src(z, 1000, false);
        string_sink failing;
        failing.fail = true;
        EXPECT_EQ(compress_decode(st, uint32_t(z.size()), src, failing), -1);
        EXPECT_EQ(src.replies.back(), std::make_pair(0, 0u));
    }
}

TEST(CompressDecode, CorruptCodesNeverCrash) {
    const bytes data = mixed_data(30000);
    lzw_state st;
    std::mt19937 rng(11);
    for (int bits : {10, 13, 16}) {
        const bytes z = compress_with(bits, data);
        for (int round = 0; round < 60; ++round) {
            bytes bad = z;
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; ++i) bad[3 + rng() % (bad.size() - 3)] ^= static_cast<uint8_t>(1 + rng() % 255);
            if (round % 3 == 0) bad.resize(3 + rng() % (bad.size() - 3));
            auto r = decode(st, bad, 512 + rng() % 4000, round % 2 == 0);
            EXPECT_TRUE(r.rc == 0 || r.rc == -1);
            EXPECT_EQ(r.src.overruns, 0);
            // Every received block but the last is answered exactly once; a
            // failure answers the one the sender waits on.
            EXPECT_EQ(r.src.replies.size(), r.rc == 0 ? r.src.received() - 1 : r.src.received());
        }
        // Pure noise after a valid header.
        bytes noise = random_data(20000, static_cast<unsigned>(bits));
        noise[0] = 0x1F, noise[1] = 0x9D, noise[2] = static_cast<uint8_t>(0x80 | bits);
        auto r = decode(st, noise, 4076);
        EXPECT_TRUE(r.rc == 0 || r.rc == -1);
    }
}

}  // namespace
