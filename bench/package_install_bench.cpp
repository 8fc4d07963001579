// Package installation speed: the engine installs an archive of many files
// from a checksummed package file (an 'F' channel), next to GNU `cpio -idm`
// extracting the same archive in the same run. Both write a fresh tree on the
// same file system, so the figures compare reading, checking and writing.
//
// KVE_BENCH_MB (default 1024) and KVE_BENCH_FILES (default 10000) scale the
// run down for a quick try; KVE_BENCH_DIR chooses where the trees go.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "package/context/fp_ctx.h"
#include "package/ops/fp_ops.h"
#include "package/channel/ioch.h"
#include "package_tree.h"
#include "scratch_support.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double engine_install(const std::string& package, const std::string& dest) {
    fs::create_directories(dest);
    ::setenv("KVE_DRIVE_C", dest.c_str(), 1);
    fp_ctx_ptr ctx(fp_new());
    fp_set_input(ctx.get(), ioch_fd_init(::open(package.c_str(), O_RDONLY | O_CLOEXEC)));
    auto start = clock_type::now();
    int status = fp_install(ctx.get(), 0);
    double s = std::chrono::duration<double>(clock_type::now() - start).count();
    if (status != 0) {
        std::fprintf(stderr, "install failed (%d):\n%s", status, fp_take_log(ctx.get()).c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace

int main() {
    const long mb = bench::env_number("KVE_BENCH_MB", 1024);
    const long files = bench::env_number("KVE_BENCH_FILES", 10000);
    const std::string root = bench::make_scratch("kve-instbench");
    ::setenv("KVE_CURRENT_DRIVE", "C", 1);
    std::printf("package install: %ld files, %ld MiB, in %s\n", files, mb, root.c_str());
    bench::make_archive_and_package(root, files, mb);
    const std::string archive = root + "/archive.cpio";
    const std::string package = root + "/package.fp";

    // Each side twice, alternately; the better run counts.
    double engine = 1e30, cpio = 1e30;
    for (int i = 0; i < 2; ++i) {
        engine = std::min(engine, engine_install(package, root + "/engine"));
        fs::remove_all(root + "/engine");
        cpio = std::min(cpio, bench::cpio_extract(archive, root + "/cpio"));
        fs::remove_all(root + "/cpio");
    }
    const double size = double(fs::file_size(archive)) / (1 << 20);
    std::printf("%-30s %9.1f MiB  engine %7.3f s (%7.1f MiB/s)  cpio -idm %7.3f s (%7.1f MiB/s)  ratio %.2f\n",
                "install, checksummed package", size, engine, size / engine, cpio, size / cpio, engine / cpio);
    fs::remove_all(root);
    return 0;
}
