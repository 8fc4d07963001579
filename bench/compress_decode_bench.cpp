// compress(1) decoding speed of the agent's decoder against ncompress's
// `compress -dc` on the same .Z data (made with `compress -b16`), in the same
// run: text, random bytes and mixed data. The decoder gets its input from
// memory in transfer blocks of 4076 bytes and writes its output to /dev/null;
// `compress -dc` reads the .Z file and writes to /dev/null.
//
// KVE_BENCH_MB sets the size of each input (default 100), KVE_BENCH_RUNS the
// number of runs (default 5); the ratio (time of compress -dc / time of the
// decoder, above 1: the decoder is faster) is given as median, min and max of
// the runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/transfer/compress_decode.h"
#include "bench_support.h"
#include "sample_data.h"

namespace {

using bytes = std::vector<uint8_t>;
using bench::median;
using bench::text_data;
using clock_type = std::chrono::steady_clock;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bytes noise_data(std::size_t size) {
    std::mt19937_64 rng(2);
    bytes out(size + 8);
    for (std::size_t i = 0; i < size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    out.resize(size);
    return out;
}

// Pieces of about 1 MB in turn: text, random bytes, binary records (counters
// and small numbers in little-endian fields) and a run of zeros.
bytes mixed_data(std::size_t size) {
    const bytes text = text_data(std::min<std::size_t>(size, 8u << 20));
    const bytes noise = noise_data(std::min<std::size_t>(size, 4u << 20));
    std::mt19937 rng(3);
    bytes out;
    out.reserve(size + (1u << 20));
    std::size_t text_at = 0, noise_at = 0;
    uint32_t counter = 0;
    for (int piece = 0; out.size() < size; ++piece) {
        const std::size_t n = (512u << 10) + rng() % (1u << 20);
        switch (piece % 4) {
            case 0:
                for (std::size_t i = 0; i < n; ++i) out.push_back(text[text_at++ % text.size()]);
                break;
            case 1:
                for (std::size_t i = 0; i < n / 4; ++i) out.push_back(noise[noise_at++ % noise.size()]);
                break;
            case 2:
                for (std::size_t i = 0; i < n / 16; ++i) {
                    const uint32_t fields[4] = {counter++, uint32_t(rng() % 16), 0x00010000u | uint32_t(rng() % 4), 0};
                    for (uint32_t f : fields)
                        for (int b = 0; b < 4; ++b) out.push_back(uint8_t(f >> (8 * b)));
                }
                break;
            default:
                out.insert(out.end(), n / 8, uint8_t{0});
        }
    }
    out.resize(size);
    return out;
}

class memory_source : public lzw_block_source {
public:
    memory_source(const bytes& z, std::size_t payload) : z_(z), payload_(payload) {}
    int recv_block(lzw_block& out) override {
        if (pos_ >= z_.size() && sent_last_) return -1;
        const std::size_t n = std::min(payload_, z_.size() - pos_);
        out.code = n < payload_ ? 11 : 10;
        out.ok = 1;
        out.value = seq_++;
        out.payload = std::span<const uint8_t>(z_.data() + pos_, n);
        pos_ += n;
        sent_last_ = pos_ >= z_.size();
        return 1;
    }
    int reply(int, uint32_t) override { return 0; }

private:
    const bytes& z_;
    std::size_t payload_, pos_ = 0;
    uint32_t seq_ = 0;
    bool sent_last_ = false;
};

// Writes to /dev/null, as `compress -dc` does in its run.
struct null_sink : lzw_sink {
    explicit null_sink(int fd) : fd(fd) {}
    int write(std::span<const uint8_t> b) override {
        total += b.size();
        return ::write(fd, b.data(), b.size()) == ssize_t(b.size()) ? 0 : -1;
    }
    int fd;
    std::size_t total = 0;
};

// Compares the output with the original.
struct checking_sink : lzw_sink {
    explicit checking_sink(const bytes& want) : want(want) {}
    int write(std::span<const uint8_t> b) override {
        if (b.size() > want.size() - at || std::memcmp(b.data(), want.data() + at, b.size()) != 0) same = false;
        at += std::min(b.size(), want.size() - at);
        return 0;
    }
    const bytes& want;
    std::size_t at = 0;
    bool same = true;
};

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}


long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1L, std::atol(v)) : fallback;
}

}  // namespace

int main() {
    const std::size_t size = std::size_t(env_number("KVE_BENCH_MB", 100)) * 1000 * 1000;
    const int runs = int(env_number("KVE_BENCH_RUNS", 5));
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string templ = base + "/kve-zbench-XXXXXX";
    if (!mkdtemp(templ.data())) return 1;
    const std::string dir = templ;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return 1;

    struct input {
        const char* name;
        bytes (*make)(std::size_t);
    } inputs[] = {{"text", text_data}, {"random", noise_data}, {"mixed", mixed_data}};

    std::printf("%zu MB per input, %d runs; ratio = time of compress -dc / time of the decoder\n", size / 1000000,
                runs);
    std::printf("%-7s %7s %12s %14s %8s %8s %8s\n", "input", "Z/in", "agent MB/s", "compress MB/s", "median", "min",
                "max");
    bool ok = true;
    for (const auto& in : inputs) {
        const std::string plain = dir + "/" + in.name, z_path = plain + ".Z";
        bytes data = in.make(size);
        std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
        if (std::system(("compress -f -c -b16 " + plain + " > " + z_path).c_str()) != 0) return 1;
        const std::string zs = read_all(z_path);
        const bytes z(zs.begin(), zs.end());
        std::remove(plain.c_str());

        {  // the decoder's output is checked once, outside the timed runs
            lzw_state st;
            memory_source src(z, 4076);
            checking_sink check(data);
            if (compress_decode(st, uint32_t(z.size()), src, check) != 0 || !check.same || check.at != size) {
                std::printf("%-7s decoder output DIFFERS from the original\n", in.name);
                ok = false;
                continue;
            }
        }
        bytes().swap(data);

        std::vector<double> agent, tool, ratio;
        const std::string cmd = "compress -dc " + z_path + " > /dev/null";
        for (int run = 0; run < runs; ++run) {
            lzw_state st;
            memory_source src(z, 4076);
            null_sink sink(null_fd);
            auto t = clock_type::now();
            if (compress_decode(st, uint32_t(z.size()), src, sink) != 0 || sink.total != size) return 1;
            agent.push_back(seconds_since(t));
            t = clock_type::now();
            if (std::system(cmd.c_str()) != 0) return 1;
            tool.push_back(seconds_since(t));
            ratio.push_back(tool.back() / agent.back());
        }
        const double mb = double(size) / 1e6;
        std::printf("%-7s %7.3f %12.1f %14.1f %8.2f %8.2f %8.2f\n", in.name, double(z.size()) / double(size),
                    mb / median(agent), mb / median(tool), median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                    *std::max_element(ratio.begin(), ratio.end()));
        std::fflush(stdout);
        std::remove(z_path.c_str());
    }
    ::close(null_fd);
    std::system(("rm -rf " + dir).c_str());
    return ok ? 0 : 1;
}
