// Reading a checksummed, compressed package channel from memory, against
// `openssl speed -bytes 16384 md5` run in the same process: every block of
// such a channel is expanded and hashed, so the MD5 speed on block-sized
// buffers is the bound to compare with. Also shows the unchecksummed and the
// plain read for scale. KVE_BENCH_MB sets the data size (default 64).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "package/channel/ioch.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Package-like content: text that compresses, and runs of random bytes that
// do not (already compressed files inside a package).
std::string make_data(std::size_t n) {
    std::mt19937 rng(1);
    static const char* words[] = {"install ", "C:\\Program Files\\", "registry ", "value=", "0123456789", "\r\n",
                                  "script ", "nt_before_prog_path "};
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        if (rng() % 8 == 0) {
            for (int i = 0; i < 2048; ++i) s.push_back(char(rng()));
        } else {
            for (int i = 0; i < 256; ++i) s += words[rng() % 8];
        }
    }
    s.resize(n);
    return s;
}

std::string frame(const std::string& data, int compressed, int checksummed) {
    ioch_ptr out(ioch_mem_init(nullptr, 0));
    ioch_set_modes(out.get(), 0, compressed, checksummed);
    for (std::size_t pos = 0; pos < data.size(); pos += 65536)
        ioch_write(out.get(), data.data() + pos, std::min<std::size_t>(65536, data.size() - pos));
    ioch_write(out.get(), nullptr, 0);
    const unsigned char* p = nullptr;
    std::size_t n = ioch_mem_data(out.get(), &p);
    return std::string(reinterpret_cast<const char*>(p), n);
}

// MB/s of data read back through a channel (best of three).
double read_speed(const std::string& framed, std::size_t expect, int compressed, int checksummed) {
    double best = 0;
    std::vector<char> buf(65536);
    for (int round = 0; round < 3; ++round) {
        ioch_ptr in(ioch_mem_init(framed.data(), framed.size()));
        ioch_set_modes(in.get(), 0, compressed, checksummed);
        auto t = clock_type::now();
        std::size_t total = 0;
        long n;
        while ((n = ioch_read(in.get(), buf.data(), buf.size())) > 0) total += std::size_t(n);
        double s = std::chrono::duration<double>(clock_type::now() - t).count();
        if (n < 0 || total != expect) {
            std::fprintf(stderr, "read failed (%zu of %zu bytes, error %d)\n", total, expect, in->error);
            std::exit(1);
        }
        best = std::max(best, double(total) / 1e6 / s);
    }
    return best;
}

// The "md5" line of `openssl speed`: its last column, in 1000s of bytes/s.
double openssl_md5_speed() {
    FILE* p = popen("openssl speed -seconds 1 -bytes 16384 md5 2>/dev/null", "r");
    if (!p) return 0;
    char line[512];
    double mb = 0;
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        if (l.rfind("md5", 0) != 0) continue;
        std::size_t end = l.find_last_of("0123456789.");
        std::size_t start = l.find_last_of(' ', end);
        if (end != std::string::npos && start != std::string::npos)
            mb = std::atof(l.substr(start + 1, end - start).c_str()) / 1000.0;
    }
    pclose(p);
    return mb;
}

}  // namespace

int main() {
    const char* env = std::getenv("KVE_BENCH_MB");
    std::size_t mb = env ? std::size_t(std::atoi(env)) : 64;
    if (mb == 0) mb = 1;
    std::string data = make_data(mb << 20);
    std::string packed = frame(data, 1, 1);
    std::string compressed_only = frame(data, 1, 0);
    std::string plain = frame(data, 0, 0);

    double full = read_speed(packed, data.size(), 1, 1);
    double unsummed = read_speed(compressed_only, data.size(), 1, 0);
    double raw = read_speed(plain, data.size(), 0, 0);
    double md5 = openssl_md5_speed();

    std::printf("data %zu MB, compressed to %.1f%%\n", mb, 100.0 * double(packed.size()) / double(data.size()));
    std::printf("%-44s %10s\n", "", "MB/s");
    std::printf("%-44s %10.1f\n", "channel read: compressed + checksummed", full);
    std::printf("%-44s %10.1f\n", "channel read: compressed", unsummed);
    std::printf("%-44s %10.1f\n", "channel read: plain blocks", raw);
    std::printf("%-44s %10.1f\n", "openssl speed -bytes 16384 md5", md5);
    if (md5 > 0) std::printf("checksummed channel / openssl md5: %.2f\n", full / md5);
    return 0;
}
