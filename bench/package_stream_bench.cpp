// A package from a distribution server to the disk: the real agentrun installs
// many files (request 301) that arrive as a checksummed package over a
// loopback stream on a second connection, next to GNU `cpio -idm` extracting
// the same files from a local archive in the same run; and the agent's memory
// before and at its peak, which must not grow with the package.
//
// KVE_BENCH_MB (default 1024) and KVE_BENCH_FILES (default 10000) scale the
// run down for a quick try; KVE_BENCH_DIR chooses where the trees go.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/client/package_request.h"
#include "agent/conn/connect.h"
#include "bench_agent.h"
#include "comm/bdt.h"
#include "package_tree.h"
#include "scratch_support.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

// The server's side of one install: a new endpoint whose stream carries the
// package file in 16 KiB messages (as the engine writes them), then request
// 301 naming it. The seconds from the request to the status.
double agent_install(const std::string& package) {
    connection_record* c = kvetest::connect_agent_code();
    if (!c) {
        std::fprintf(stderr, "no connection to the agent\n");
        std::exit(1);
    }
    int err = 0;
    char* handle = bdt_create(&err);
    if (!handle) {
        std::fprintf(stderr, "no endpoint (%d)\n", err);
        std::exit(1);
    }
    const std::string descriptor = std::string("B-") + handle;
    std::thread server([&] {
        int e = 0;
        bdt_stream* s = bdt_open(handle, &e);
        if (!s) return;
        int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> piece(16384);
        ssize_t n;
        while ((n = ::read(fd, piece.data(), piece.size())) > 0)
            if (bdt_write(s, piece.data(), int(n), &e) < 0) break;
        bdt_write(s, nullptr, 0, &e);
        ::close(fd);
        bdt_close(s);
    });
    std::string log;
    std::vector<uint32_t> words;
    int status = -1;
    auto start = clock_type::now();
    const int r = bdtsend_request(c, descriptor, "", log, words, status, FPSTREAM_FLAG_INSTALL);
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    server.join();
    bdt_destroy(handle);
    sock_close(c, 0);
    if (r != 0 || status != 0) {
        std::fprintf(stderr, "install failed (%d, status %d):\n%s", r, status, log.c_str());
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main() {
    const long mb = bench::env_number("KVE_BENCH_MB", 1024);
    const long files = bench::env_number("KVE_BENCH_FILES", 10000);
    const std::string root = bench::make_scratch("kve-streambench");
    std::printf("package stream: %ld files, %ld MiB, in %s\n", files, mb, root.c_str());
    bench::make_archive_and_package(root, files, mb);
    const std::string archive = root + "/archive.cpio";
    const std::string package = root + "/package.fp";

    // Streams are made and reached on the loopback address.
    kvetest::AgentProcess& agent = bench::started_agent();
    const std::string drive = agent.drive_c();
    setenv("KVE_DRIVE_C", drive.c_str(), 1);
    std::ofstream(drive + "/etc/wlocalhost") << "127.0.0.1\n";
    agent_state* st = agent_state_create();
    st->tcp_port = agent.port();
    log_open("C:\\bench.log");  // this side's own connection log, out of the figures
    const long rss_before = status_kib(agent.pid(), "VmRSS");

    // The same files without block checksums, to tell their cost from the
    // stream's.
    const std::string plain = root + "/plain.fp";
    bench::make_package(archive, plain, false);
    auto clear_agent_drive = [&] {
        for (const auto& e : fs::directory_iterator(drive))
            if (e.path().filename().string().starts_with("d")) fs::remove_all(e.path());
    };

    // Each side twice, alternately; the better run counts.
    double checked = 1e30, unchecked = 1e30, cpio = 1e30;
    for (int i = 0; i < 2; ++i) {
        checked = std::min(checked, agent_install(package));
        clear_agent_drive();
        unchecked = std::min(unchecked, agent_install(plain));
        clear_agent_drive();
        cpio = std::min(cpio, bench::cpio_extract(archive, root + "/cpio"));
        fs::remove_all(root + "/cpio");
    }
    const long rss_peak = status_kib(agent.pid(), "VmHWM");
    const double size = double(fs::file_size(archive)) / (1 << 20);
    for (auto [what, seconds] : {std::pair{"checksummed 'B' stream", checked}, std::pair{"plain 'B' stream", unchecked}})
        std::printf("%-24s %9.1f MiB  agent %7.3f s (%7.1f MiB/s)  cpio -idm %7.3f s (%7.1f MiB/s)  ratio %.2f\n", what,
                    size, seconds, size / seconds, cpio, size / cpio, seconds / cpio);
    std::printf("%-24s before %.1f MiB, peak %.1f MiB\n", "agent resident memory", double(rss_before) / 1024,
                double(rss_peak) / 1024);
    agent_state_destroy();
    fs::remove_all(root);
    return 0;
}
