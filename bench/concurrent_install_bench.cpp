// Many package installs at once into the real agentrun, each held part way
// through until every one has begun writing: the inotify instances the agent
// holds meanwhile, and whether another program of the same user (this one)
// still gets an instance of its own while they run; beside the time they
// take together, against the same installs one after another.
//
// KVE_BENCH_INSTALLS (default 150) installs of KVE_BENCH_FILES (default 20)
// files of 1 KiB in four folders, each into a folder of its own. Run it in a
// user namespace with a lower per-user instance limit to see how the agent
// shares the user's instances with other programs without taking them from
// the whole machine's user:
//   unshare -U -r --fork sh -c 'echo 32 > /proc/sys/user/max_inotify_instances && exec ...'
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.h"
#include "bench_support.h"
#include "package_builder.h"
#include "package_server.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The agent's inotify instances now.
int instances_of(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec).string() == "anon_inode:inotify") ++n;
    }
    return n;
}

// While it lives: the most instances the agent held, and this program's
// attempts at one of its own (each closed at once) and how many were refused.
class Watcher {
public:
    explicit Watcher(pid_t pid) : thread_([this, pid] {
        while (!stop_) {
            most_ = std::max(most_.load(), instances_of(pid));
            const int fd = ::inotify_init1(IN_CLOEXEC);
            ++tries_;
            if (fd < 0) ++refused_;
            else ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // sampling pace
        }
    }) {}
    ~Watcher() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int most() const { return most_; }
    int tries() const { return tries_; }
    int refused() const { return refused_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> most_{0}, tries_{0}, refused_{0};
    std::thread thread_;
};

bool wait_for(const std::string& native) {
    const auto until = clock_type::now() + std::chrono::seconds(60);
    while (!fs::exists(native) && clock_type::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fs::exists(native);
}

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

}  // namespace

int main() {
    bench::pin_from_env();
    const int installs = bench::env_int("KVE_BENCH_INSTALLS", 150);
    const int files = bench::env_int("KVE_BENCH_FILES", 20);
    kvetest::AgentProcess& agent = bench::started_agent();
    // Packages are built from this side's drive C:, the agent's own.
    setenv("KVE_DRIVE_C", agent.drive_c().c_str(), 1);
    kvetest::use_loopback_for_streams();
    std::mt19937 rng(3);
    for (int i = 0; i < files; ++i) {
        std::string data(1024, '\0');
        for (auto& c : data) c = char(rng());
        kvetest::write_file(agent.native("src/pkg/d" + std::to_string(i % 4) + "/f" + std::to_string(i)), data);
    }
    auto package_for = [&](const std::string& dest) {
        kvetest::PackageOptions o;
        o.fpname = "bench";
        auto p = kvetest::build_package("#*QXK-v2.02\ndescend_dirs=y\n%\n/src/pkg d=/" + dest + "\n%\n%\n", o);
        if (p.status != 0) {
            std::fprintf(stderr, "package not built:\n%s", p.log.c_str());
            std::exit(1);
        }
        return p.bytes;
    };
    std::vector<std::string> packages, sequential;
    for (int i = 0; i < installs; ++i) {
        packages.push_back(package_for("at" + std::to_string(i)));
        sequential.push_back(package_for("one" + std::to_string(i)));
    }
    // Held a little after the first file (the agent reads in 16 KiB blocks).
    const auto parsed = kvetest::parse_package(packages[0]);
    std::size_t hold = 0;
    std::string first;
    for (std::size_t i = 0; i + 1 < parsed.entries.size() && !hold; ++i)
        if (parsed.entries[i].size > 0 && parsed.entries[i].name.find("pkg/") != std::string::npos) {
            first = parsed.entries[i].name;
            hold = parsed.header_line.size() + parsed.entries[i + 1].offset + 16384;
        }
    if (!hold || hold >= packages[0].size()) {
        std::fprintf(stderr, "the package is too small to hold part way (KVE_BENCH_FILES)\n");
        return 1;
    }
    first = first.substr(first.find("pkg/"));

    Watcher watcher(agent.pid());
    const auto t0 = clock_type::now();
    std::vector<std::unique_ptr<kvetest::StreamServer>> streams;
    std::vector<std::unique_ptr<kvetest::PackageServer>> servers;
    for (int i = 0; i < installs; ++i) {
        kvetest::StreamPlan plan;
        plan.bytes = packages[i];
        plan.hold_after = hold;
        streams.push_back(std::make_unique<kvetest::StreamServer>(plan));
        servers.push_back(std::make_unique<kvetest::PackageServer>(agent.port()));
        if (!servers.back()->send_request(301) || !servers.back()->put_piece("") ||
            !servers.back()->put_piece("B-" + streams.back()->handle())) {
            std::fprintf(stderr, "install %d not started\n", i);
            return 1;
        }
    }
    for (int i = 0; i < installs; ++i)
        if (!wait_for(agent.native("at" + std::to_string(i) + "/" + first))) {
            std::fprintf(stderr, "install %d wrote nothing\n", i);
            return 1;
        }
    const int held_instances = instances_of(agent.pid());
    for (auto& s : streams) s->release();
    int failed = 0;
    for (int i = 0; i < installs; ++i) {
        const auto a = servers[i]->read_answer();
        if (!a.complete || a.status != 0) ++failed;
        streams[i]->finish();
    }
    const double together = seconds_since(t0);
    watcher.stop();
    servers.clear();
    streams.clear();
    const int after = instances_of(agent.pid());

    const auto t1 = clock_type::now();
    for (int i = 0; i < installs; ++i) {
        kvetest::PackageServer server(agent.port());
        if (server.install_stream(sequential[i]).status != 0) ++failed;
    }
    const double one_by_one = seconds_since(t1);

    std::printf("%d installs at once, %d files of 1 KiB each (%d failed)\n", installs, files, failed);
    std::printf("  %-52s %d\n", "agent's inotify instances, all installs part way", held_instances);
    std::printf("  %-52s %d\n", "agent's inotify instances, most seen while they ran", watcher.most());
    std::printf("  %-52s %d\n", "agent's inotify instances, after them", after);
    std::printf("  %-52s %d of %d refused\n", "this program's own instances while they ran", watcher.refused(),
                watcher.tries());
    std::printf("  %-52s %.3f s\n", "all at once (held until every one had begun)", together);
    std::printf("  %-52s %.3f s\n", "the same installs one after another", one_by_one);
    return failed == 0 ? 0 : 1;
}
