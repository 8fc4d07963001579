// Installing into a crowded folder: a package of 2,000 small files goes into
// a folder that already holds 80,000 names of 230 characters (18.4 MB of
// names, more than a folder's kept name set may take) and, in the same run,
// into one holding 80,000 names of 12 characters, whose names are kept. The
// long names must cost at most 3x the short ones: the package's new names
// are answered without reading the folder again for each. GNU `cpio -idm`
// of the same archive into each crowd is printed beside, as an outside
// yardstick.
//
// Then the peak resident memory of installing 100,000 files into one folder,
// fresh and again over the files the first install left.
//
// KVE_BENCH_FILES (2000, 0 skips it) and KVE_BENCH_CROWD (80000) scale the first part,
// KVE_BENCH_LONG (230) sets the long names' length, KVE_BENCH_RUNS (3) the
// rounds (medians count); KVE_BENCH_PEAK_FILES (100000, 0 skips it) the
// second part; KVE_BENCH_DIR chooses where the trees go, KVE_BENCH_KEEP=1
// leaves the packages there.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "package/context/fp_ctx.h"
#include "package/ops/fp_ops.h"
#include "package/channel/ioch.h"
#include "package_tree.h"
#include "scratch_support.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// count names of length bytes in folder (made with plain calls: the crowd
// is someone else's).
void make_crowd(const std::string& folder, long count, long length) {
    fs::create_directories(folder);
    for (long i = 0; i < count; ++i) {
        std::string name = "Crowd" + std::to_string(i) + "-";
        name.resize(std::size_t(std::max<long>(length, long(name.size()))), 'x');
        const int fd = ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(name.c_str());
            std::exit(1);
        }
        ::close(fd);
    }
}

// Removes what an install put into dest (the bench tree's "d0/f<i>.bin"
// and the package's control folder).
void remove_installed(const std::string& dest, long files) {
    for (long i = 0; i < files; ++i) ::unlink((dest + "/d0/f" + std::to_string(i) + ".bin").c_str());
    fs::remove_all(dest + "/QvarnoCntlDir");
}

// Peak resident KiB of one install in a process of its own (this program
// again, with KVE_BENCH_ONE=package:dest): its own high-water mark, which a
// new program image starts afresh (the rusage of a child would carry what
// it inherited from this process before its exec).
long install_peak_kib(const std::string& package, const std::string& dest) {
    const std::string cmd = "env KVE_BENCH_ONE='" + package + ":" + dest + "' /proc/" + std::to_string(::getpid()) + "/exe";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    long kib = -1;
    if (std::fscanf(p, "%ld", &kib) != 1) kib = -1;
    return ::pclose(p) == 0 ? kib : -1;
}

long own_peak_kib() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

}  // namespace

int main() {
    if (const char* one = std::getenv("KVE_BENCH_ONE")) {
        const std::string spec = one;
        const std::size_t colon = spec.find(':');
        ::setenv("KVE_CURRENT_DRIVE", "C", 1);
        bench::engine_install(spec.substr(0, colon), spec.substr(colon + 1));
        std::printf("%ld\n", own_peak_kib());
        return 0;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::pin_from_env();
    ::setenv("KVE_CURRENT_DRIVE", "C", 1);
    const long files = bench::env_number("KVE_BENCH_FILES", 2000);
    const long crowd = bench::env_number("KVE_BENCH_CROWD", 80000);
    const long long_names = bench::env_number("KVE_BENCH_LONG", 230);
    const long runs = bench::env_number("KVE_BENCH_RUNS", 3);
    const long peak_files = bench::env_number("KVE_BENCH_PEAK_FILES", 100000);
    const std::string root = bench::make_scratch("kve-crowdbench");

    std::vector<double> ratio;
    if (files > 0) {
        bench::tree_shape shape;
        shape.files = files;
        shape.per_folder = files;  // every file in d0
        shape.min_bytes = 1024;
        shape.max_bytes = 4096;
        bench::make_archive_and_package(root + "/pkg", shape);
        const std::string package = root + "/pkg/package.fp", archive = root + "/pkg/archive.cpio";

        struct side {
            const char* name;
            long length;
            std::vector<double> engine, cpio;
        } sides[] = {{"short names", 12, {}, {}}, {"long names", long_names, {}, {}}};
        std::printf("install of %ld files into a folder of %ld other names, in %s\n", files, crowd, root.c_str());
        for (side& s : sides) {
            const std::string dest = root + "/" + std::to_string(s.length);
            make_crowd(dest + "/d0", crowd, s.length);
            make_crowd(dest + "-cpio/d0", crowd, s.length);
        }
        for (long i = 0; i < runs; ++i) {
            for (side& s : sides) {
                const std::string dest = root + "/" + std::to_string(s.length);
                s.engine.push_back(bench::engine_install(package, dest));
                remove_installed(dest, files);
                s.cpio.push_back(bench::cpio_extract(archive, dest + "-cpio"));
                remove_installed(dest + "-cpio", files);
            }
            ratio.push_back(sides[1].engine.back() / sides[0].engine.back());
        }
        for (side& s : sides)
            std::printf("%-12s (%3ld chars)  engine %8.3f s  cpio -idm %8.3f s\n", s.name, s.length,
                        bench::median(s.engine), bench::median(s.cpio));
        std::sort(ratio.begin(), ratio.end());
        std::printf("long over short: median %.2f (min %.2f, max %.2f; goal at most 3)\n", bench::median(ratio),
                    ratio.front(), ratio.back());
        const long crowded_peak = install_peak_kib(package, root + "/" + std::to_string(long_names));
        std::printf("peak of that install among the long names: %.1f MiB\n", double(crowded_peak) / 1024);
        for (side& s : sides) {
            fs::remove_all(root + "/" + std::to_string(s.length));
            fs::remove_all(root + "/" + std::to_string(s.length) + "-cpio");
        }
    }

    if (peak_files > 0) {
        bench::tree_shape big;
        big.files = peak_files;
        big.per_folder = peak_files;
        big.min_bytes = 1024;
        big.max_bytes = 4096;
        bench::make_archive_and_package(root + "/big", big);
        const std::string dest = root + "/big-dest";
        const long fresh = install_peak_kib(root + "/big/package.fp", dest);
        const long again = install_peak_kib(root + "/big/package.fp", dest);
        std::printf("install of %ld files into one folder: peak %.1f MiB fresh, %.1f MiB over existing files\n",
                    peak_files, double(fresh) / 1024, double(again) / 1024);
    }
    // KVE_BENCH_KEEP=1 leaves the packages for a profiler (KVE_BENCH_ONE=package:dest).
    if (bench::env_number("KVE_BENCH_KEEP", 0) != 0) std::printf("kept: %s\n", root.c_str());
    else fs::remove_all(root);
    return ratio.empty() || bench::median(ratio) <= 3 ? 0 : 3;
}
