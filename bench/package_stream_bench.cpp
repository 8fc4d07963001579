// A package from a distribution server to the disk: the real agentrun installs
// many files (request 301) that arrive as a checksummed package over a
// loopback stream on a second connection, next to GNU `cpio -idm` extracting
// the same files from a local archive in the same run; and the agent's memory
// before and at its peak, which must not grow with the package.
//
// KVE_BENCH_MB (default 1024) and KVE_BENCH_FILES (default 10000) scale the
// run down for a quick try; KVE_BENCH_RUNS (default 3) rounds alternate the
// sides and the medians count; KVE_BENCH_CPU=n pins the benchmark and the
// agent to processor n; KVE_BENCH_DIR chooses where the trees go. The agent's
// system calls per file for one checksummed install are counted by attaching
// `strace -c -f` to it, when strace is installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
#include "bench_support.h"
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

// strace attached to a running process, counting its system calls until
// stop() (-1 when strace is not installed or could not attach).
struct attached_count {
    pid_t tracer = -1;
    std::string out;
    attached_count(pid_t pid, const std::string& scratch) : out(scratch + "/strace.txt") {
        if (std::system("command -v strace >/dev/null 2>&1") != 0) return;
        tracer = ::fork();
        if (tracer == 0) {
            const std::string p = std::to_string(pid);
            ::execlp("strace", "strace", "-f", "-c", "-o", out.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // strace announces nothing on a pipe we could wait for; the agent's
        // threads show a tracer once it has attached.
        const auto until = clock_type::now() + std::chrono::seconds(10);
        while (clock_type::now() < until && status_kib(pid, "TracerPid") <= 0)
            std::this_thread::yield();
    }
    long stop() {
        if (tracer <= 0) return -1;
        ::kill(tracer, SIGINT);
        int st = 0;
        ::waitpid(tracer, &st, 0);
        FILE* f = std::fopen(out.c_str(), "r");
        if (!f) return -1;
        char line[512];
        long calls = -1;
        while (std::fgets(line, sizeof line, f)) {
            if (std::string(line).find(" total") == std::string::npos) continue;
            double pct, secs;
            long usecs, n;
            if (std::sscanf(line, "%lf %lf %ld %ld", &pct, &secs, &usecs, &n) == 4) calls = n;
            else if (std::sscanf(line, "%lf %lf %ld", &pct, &secs, &n) == 3) calls = n;
        }
        std::fclose(f);
        return calls;
    }
};

}  // namespace

int main() {
    bench::pin_from_env();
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

    // The sides alternate; the medians count.
    const long runs = bench::env_number("KVE_BENCH_RUNS", 3);
    std::vector<double> checked_runs, unchecked_runs, cpio_runs, checked_ratio, unchecked_ratio;
    for (long i = 0; i < runs; ++i) {
        checked_runs.push_back(agent_install(package));
        clear_agent_drive();
        unchecked_runs.push_back(agent_install(plain));
        clear_agent_drive();
        cpio_runs.push_back(bench::cpio_extract(archive, root + "/cpio"));
        fs::remove_all(root + "/cpio");
        checked_ratio.push_back(checked_runs.back() / cpio_runs.back());
        unchecked_ratio.push_back(unchecked_runs.back() / cpio_runs.back());
    }
    const long rss_peak = status_kib(agent.pid(), "VmHWM");
    const double checked = bench::median(checked_runs), unchecked = bench::median(unchecked_runs),
                 cpio = bench::median(cpio_runs);
    const double size = double(fs::file_size(archive)) / (1 << 20);
    for (auto [what, seconds] : {std::pair{"checksummed 'B' stream", checked}, std::pair{"plain 'B' stream", unchecked}})
        std::printf("%-24s %9.1f MiB  agent %7.3f s (%7.1f MiB/s)  cpio -idm %7.3f s (%7.1f MiB/s)  ratio %.2f\n", what,
                    size, seconds, size / seconds, cpio, size / cpio, seconds / cpio);
    for (auto [what, r] : {std::pair{"ratio, checksummed", checked_ratio}, std::pair{"ratio, plain", unchecked_ratio}}) {
        std::sort(r.begin(), r.end());
        std::printf("%-24s median %.2f (min %.2f, max %.2f, %zu runs; agent time over cpio's)\n", what,
                    bench::median(r), r.front(), r.back(), r.size());
    }
    std::printf("%-24s before %.1f MiB, peak %.1f MiB\n", "agent resident memory", double(rss_before) / 1024,
                double(rss_peak) / 1024);
    attached_count count(agent.pid(), root);
    agent_install(package);
    const long calls = count.stop();
    clear_agent_drive();
    if (calls < 0) std::printf("%-24s (strace not installed)\n", "system calls per file");
    else std::printf("%-24s %.1f (checksummed, the agent's every thread)\n", "system calls per file",
                     double(calls) / double(files));
    agent_state_destroy();
    fs::remove_all(root);
    return 0;
}
