// compress(1) decoding speed of the agent's decoder against ncompress's
// `compress -dc` on the same .Z data, both fed from memory / a file in the
// same run. The decoder gets its input in transfer blocks of 4076 bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "agent/compress_decode.h"

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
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

struct counting_sink : lzw_sink {
    int write(std::span<const uint8_t> b) override {
        total += b.size();
        return 0;
    }
    std::size_t total = 0;
};

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/kve-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    const std::string in = std::string(dir) + "/in", z_path = in + ".Z";

    // 32 MB of text-like data with some noise.
    const char* words[] = {"agent ", "package ", "transfer ", "the ", "file ", "block\n", "install ", "script "};
    std::mt19937 rng(1);
    std::string data;
    while (data.size() < (32u << 20)) {
        if (rng() % 50 == 0) data += static_cast<char>(rng());
        else data += words[rng() % 8];
    }
    std::ofstream(in, std::ios::binary) << data;

    std::printf("%-6s %12s %14s %14s %8s\n", "bits", "Z bytes", "agent MB/s", "compress MB/s", "ratio");
    for (int bits : {12, 16}) {
        if (std::system(("compress -f -c -b" + std::to_string(bits) + " " + in + " > " + z_path).c_str()) != 0) return 1;
        const std::string zs = read_all(z_path);
        const bytes z(zs.begin(), zs.end());
        const double mb = double(data.size()) / (1 << 20);

        double agent = 1e9, tool = 1e9;
        for (int round = 0; round < 3; ++round) {
            lzw_state st;
            memory_source src(z, 4076);
            counting_sink sink;
            auto t = clock_type::now();
            if (compress_decode(st, uint32_t(z.size()), src, sink) != 0 || sink.total != data.size()) return 1;
            agent = std::min(agent, seconds_since(t));
            t = clock_type::now();
            if (std::system(("compress -dc " + z_path + " > /dev/null").c_str()) != 0) return 1;
            tool = std::min(tool, seconds_since(t));
        }
        std::printf("-b%-4d %12zu %14.1f %14.1f %8.2f\n", bits, z.size(), mb / agent, mb / tool, tool / agent);
    }
    std::system((std::string("rm -rf ") + dir).c_str());
    return 0;
}
