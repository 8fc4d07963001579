// Package installation speed: the engine installs an archive of many files
// from a checksummed package file (an 'F' channel), next to GNU `cpio -idm`
// extracting the same archive in the same run. Both write a fresh tree on the
// same file system, so the figures compare reading, checking and writing.
// Each then installs the same archive again over the tree it made (a
// reinstall, as an upgrade does: `cpio -idmu` for cpio), and the engine's
// reinstall time over its fresh install's is printed: a replaced file must
// reach the disk before it takes the old one's place, a new one need not.
//
// KVE_BENCH_MB (default 1024) and KVE_BENCH_FILES (default 10000) scale the
// run down for a quick try; KVE_BENCH_SMALL=1 installs 20,000 files of 1 to
// 4 KB in 100 folders instead (KVE_BENCH_FOLDERS sets the folders, 100 to a
// folder otherwise). KVE_BENCH_ORDER chooses the order of the entries:
// "folder" (each folder's files together), "interleaved" (cycling through
// the folders) or "both" (the default with KVE_BENCH_SMALL, which also gives
// the interleaved install's time over the folder order's). KVE_BENCH_REINSTALL=0
// leaves the reinstalls out. KVE_BENCH_RUNS (default 5) rounds alternate the
// two sides and the medians count; KVE_BENCH_CPU=n pins both to processor n;
// KVE_BENCH_DIR chooses where the trees go (the file system is what the
// reinstall measures). Everything written is flushed (sync(2), not timed)
// before each timed install, so that no install pays for an earlier one's
// writes. Each side's system calls per file (from `strace -c -f`, when it is
// installed; for a reinstall, its file syncs too) and the engine's peak
// resident memory are printed after the times.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "package/context/fp_ctx.h"
#include "package/ops/fp_ops.h"
#include "package/channel/ioch.h"
#include "package_tree.h"
#include "platform/descriptor_limit.h"
#include "scratch_support.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// One install in a process of its own (this program again, with
// KVE_BENCH_ONE=package:dest), so that its memory and system calls are the
// install's alone.
std::string one_install_command(const std::string& package, const std::string& dest) {
    return "env KVE_BENCH_ONE='" + package + ":" + dest + "' /proc/" + std::to_string(::getpid()) + "/exe";
}

long child_peak_kib(const std::string& cmd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", (cmd + " >/dev/null").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;  // the largest of the children waited for: the install's own process
}

// GNU cpio over the tree it extracted before: -u replaces every file.
double cpio_reextract(const std::string& archive, const std::string& dest) {
    auto start = clock_type::now();
    bench::run("cd '" + dest + "' && cpio -idmu --quiet < '" + archive + "'");
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The calls that make file content durable (fsync, fdatasync, syncfs,
// sync_file_range) a command makes, as `strace -f` counts them; -1 when
// strace is not installed.
long count_sync_calls(const std::string& cmd, const std::string& scratch) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) return -1;
    const std::string out = scratch + "/strace-sync.txt";
    if (std::system(("strace -f -c -e trace=fsync,fdatasync,syncfs,sync_file_range -o '" + out + "' " + cmd +
                     " >/dev/null")
                        .c_str()) != 0)
        return -1;
    FILE* f = std::fopen(out.c_str(), "r");
    if (!f) return -1;
    char line[512];
    long calls = 0;
    while (std::fgets(line, sizeof line, f)) {
        double pct, secs;
        long usecs, n;
        char name[64];
        // "  0.00    0.000000           0       157           syncfs"
        if (std::strstr(line, " total") || std::strstr(line, "sync_file_range")) continue;
        if (std::sscanf(line, "%lf %lf %ld %ld %*d %63s", &pct, &secs, &usecs, &n, name) == 5 ||
            std::sscanf(line, "%lf %lf %ld %ld %63s", &pct, &secs, &usecs, &n, name) == 5)
            calls += n;
    }
    std::fclose(f);
    fs::remove(out);
    return calls;
}

}  // namespace

int main() {
    // The engine runs with the descriptor limit the agent takes at start.
    plat::raise_descriptor_limit();
    if (const char* one = std::getenv("KVE_BENCH_ONE")) {
        const std::string spec = one;
        const std::size_t colon = spec.find(':');
        ::setenv("KVE_CURRENT_DRIVE", "C", 1);
        bench::engine_install(spec.substr(0, colon), spec.substr(colon + 1));
        return 0;
    }
    bench::pin_from_env();
    bench::tree_shape shape;
    const bool small = bench::env_number("KVE_BENCH_SMALL", 0) != 0;
    if (small) {
        shape.files = 20000;
        shape.min_bytes = 1024;
        shape.max_bytes = 4096;
    }
    shape.mb = bench::env_number("KVE_BENCH_MB", shape.mb);
    shape.files = bench::env_number("KVE_BENCH_FILES", shape.files);
    const long folders = bench::env_number("KVE_BENCH_FOLDERS", small ? 100 : 0);
    if (folders > 0) shape.per_folder = std::max(1L, (shape.files + folders - 1) / folders);
    const std::string order = std::getenv("KVE_BENCH_ORDER") ? std::getenv("KVE_BENCH_ORDER") : (small ? "both" : "folder");
    const bool in_folders = order != "interleaved", interleaved = order != "folder";
    const bool reinstall = bench::env_number("KVE_BENCH_REINSTALL", 1) != 0;
    const long runs = bench::env_number("KVE_BENCH_RUNS", 5);
    const std::string root = bench::make_scratch("kve-instbench");
    ::setenv("KVE_CURRENT_DRIVE", "C", 1);
    if (small)
        std::printf("package install: %ld files of %ld-%ld bytes, %ld to a folder, in %s\n", shape.files,
                    shape.min_bytes, shape.max_bytes, shape.per_folder, root.c_str());
    else
        std::printf("package install: %ld files, %ld MiB, %ld to a folder, in %s\n", shape.files, shape.mb,
                    shape.per_folder, root.c_str());
    bench::make_archive_and_package(root, shape, interleaved);

    struct side {
        const char* name = "";
        std::string archive, package;
        std::vector<double> engine, cpio, ratio;
        // The reinstalls: times, each over cpio's, and the engine's over its fresh install's.
        std::vector<double> engine_again, cpio_again, ratio_again, over_fresh;
    };
    std::vector<side> sides;
    auto side_of = [](const char* name, std::string archive, std::string package) {
        side s;
        s.name = name;
        s.archive = std::move(archive);
        s.package = std::move(package);
        return s;
    };
    if (in_folders) sides.push_back(side_of("folder order", root + "/archive.cpio", root + "/package.fp"));
    if (interleaved)
        sides.push_back(side_of("interleaved", root + "/archive-interleaved.cpio", root + "/package-interleaved.fp"));

    // The sides alternate (and the orders, from round to round); the medians count.
    std::vector<double> order_ratio;
    for (long i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
            side& s = sides[(k + std::size_t(i)) % sides.size()];
            ::sync();
            s.engine.push_back(bench::engine_install(s.package, root + "/engine"));
            if (reinstall) {
                ::sync();
                s.engine_again.push_back(bench::engine_install(s.package, root + "/engine"));
                s.over_fresh.push_back(s.engine_again.back() / s.engine.back());
            }
            fs::remove_all(root + "/engine");
            ::sync();
            s.cpio.push_back(bench::cpio_extract(s.archive, root + "/cpio"));
            if (reinstall) {
                ::sync();
                s.cpio_again.push_back(cpio_reextract(s.archive, root + "/cpio"));
                s.ratio_again.push_back(s.engine_again.back() / s.cpio_again.back());
            }
            fs::remove_all(root + "/cpio");
            s.ratio.push_back(s.engine.back() / s.cpio.back());
        }
        if (sides.size() == 2) order_ratio.push_back(sides[1].engine.back() / sides[0].engine.back());
    }
    auto ratio_line = [](const char* label, std::vector<double> r, const char* what) {
        if (r.empty()) return;
        std::sort(r.begin(), r.end());
        std::printf("%-14s median %.2f (min %.2f, max %.2f, %zu runs; %s)\n", label, bench::median(r), r.front(),
                    r.back(), r.size(), what);
    };
    for (side& s : sides) {
        const double size = double(fs::file_size(s.archive)) / (1 << 20);
        const double e = bench::median(s.engine), c = bench::median(s.cpio);
        std::printf("%-14s %9.1f MiB  engine %7.3f s (%7.1f MiB/s)  cpio -idm %7.3f s (%7.1f MiB/s)\n", s.name, size, e,
                    size / e, c, size / c);
        ratio_line("  ratio", s.ratio, "engine time over cpio's");
        if (!reinstall) continue;
        const double ea = bench::median(s.engine_again), ca = bench::median(s.cpio_again);
        std::printf("%-14s %9s      engine %7.3f s (%7.1f MiB/s)  cpio -idmu %6.3f s (%7.1f MiB/s)\n", "  reinstall",
                    "", ea, size / ea, ca, size / ca);
        ratio_line("  ratio", s.ratio_again, "engine reinstall time over cpio's");
        ratio_line("  over fresh", s.over_fresh, "engine reinstall time over its fresh install's");
    }
    if (!order_ratio.empty()) {
        std::sort(order_ratio.begin(), order_ratio.end());
        std::printf("%-14s median %.2f (min %.2f, max %.2f; interleaved engine time over folder order's)\n",
                    "orders", bench::median(order_ratio), order_ratio.front(), order_ratio.back());
    }

    const std::string dest = root + "/engine";
    for (const side& s : sides) {
        const long peak = child_peak_kib(one_install_command(s.package, dest));
        fs::remove_all(dest);
        const long calls = bench::count_syscalls(one_install_command(s.package, dest), root);
        const long again = reinstall ? bench::count_syscalls(one_install_command(s.package, dest), root) : -1;
        const long syncs = reinstall ? count_sync_calls(one_install_command(s.package, dest), root) : -1;
        fs::remove_all(dest);
        fs::create_directories(root + "/cpio");
        const long cpio_calls = bench::count_syscalls(
            "sh -c \"cd '" + root + "/cpio' && exec cpio -idm --quiet < '" + s.archive + "'\"", root);
        fs::remove_all(root + "/cpio");
        std::printf("%-14s engine peak %.1f MiB", s.name, double(peak) / 1024);
        if (calls < 0) {
            std::printf(", system calls not counted (strace not installed)\n");
            continue;
        }
        const double n = double(shape.files);
        std::printf(", system calls a file: engine %.1f, cpio -idm %.1f\n", double(calls) / n, double(cpio_calls) / n);
        if (reinstall)
            std::printf("%-14s system calls a file: engine %.1f; file syncs (fsync, fdatasync, syncfs): %ld in all\n",
                        "  reinstall", double(again) / n, syncs);
    }
    // KVE_BENCH_KEEP=1 leaves the packages and archives for a profiler (KVE_BENCH_ONE=package:dest).
    if (bench::env_number("KVE_BENCH_KEEP", 0) != 0) std::printf("kept: %s\n", root.c_str());
    else fs::remove_all(root);
    return 0;
}
