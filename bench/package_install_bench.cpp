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
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "package/fp_ctx.h"
#include "package/fpblock.h"
#include "package/ioch.h"
#include "scratch_support.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

// files of random content adding up to about mb MiB, 100 to a folder, and
// the keyword entry every package begins with.
void make_tree(const std::string& root, long files, long mb) {
    std::mt19937_64 rng(11);
    const std::size_t each = std::size_t(mb) * (1 << 20) / std::size_t(files);
    std::vector<uint64_t> data(each / 8 + 1);
    for (long i = 0; i < files; ++i) {
        std::string dir = root + "/d" + std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(dir);
        for (auto& w : data) w = rng();
        FILE* f = std::fopen((dir + "/f" + std::to_string(i) + ".bin").c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, each, f) != each) {
            std::perror("write");
            std::exit(1);
        }
        std::fclose(f);
    }
    fs::create_directories(root + "/QvarnoCntlDir/-");
    FILE* f = std::fopen((root + "/QvarnoCntlDir/-/cntl").c_str(), "wb");
    std::fputs("stop_on_error=y\n", f);
    std::fclose(f);
}

// The archive framed as a checksummed package: the block header line, then
// 16376 data bytes and an 8-byte digest tail per block.
void make_package(const std::string& archive, const std::string& package) {
    fp_ctx_ptr ctx(fp_new());
    ctx->config.value[KW_do_checksum] = 1;
    ctx->fpname = "bench";
    int out = ::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fp_set_output(ctx.get(), ioch_fd_init(out));
    ioch_set_modes(ctx->out_stream.get(), 0, 0, 1);
    fpblock_write_header(ctx.get());
    FILE* in = std::fopen(archive.c_str(), "rb");
    std::vector<char> buf(1 << 20);
    std::size_t n;
    while (in && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) ioch_write(ctx->out_stream.get(), buf.data(), n);
    if (in) std::fclose(in);
    ioch_write(ctx->out_stream.get(), nullptr, 0);
}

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

double cpio_extract(const std::string& archive, const std::string& dest) {
    fs::create_directories(dest);
    auto start = clock_type::now();
    run("cd '" + dest + "' && cpio -idm --quiet < '" + archive + "'");
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main() {
    const long mb = bench::env_number("KVE_BENCH_MB", 1024);
    const long files = bench::env_number("KVE_BENCH_FILES", 10000);
    const std::string root = bench::make_scratch("kve-instbench");
    ::setenv("KVE_CURRENT_DRIVE", "C", 1);
    std::printf("package install: %ld files, %ld MiB, in %s\n", files, mb, root.c_str());
    make_tree(root + "/src", files, mb);
    const std::string archive = root + "/archive.cpio";
    const std::string package = root + "/package.fp";
    run("cd '" + root + "/src' && (echo QvarnoCntlDir/-/cntl; find d* -depth -print) | cpio -o -H odc --quiet > '" +
        archive + "'");
    make_package(archive, package);
    fs::remove_all(root + "/src");

    // Each side twice, alternately; the better run counts.
    double engine = 1e30, cpio = 1e30;
    for (int i = 0; i < 2; ++i) {
        engine = std::min(engine, engine_install(package, root + "/engine"));
        fs::remove_all(root + "/engine");
        cpio = std::min(cpio, cpio_extract(archive, root + "/cpio"));
        fs::remove_all(root + "/cpio");
    }
    const double size = double(fs::file_size(archive)) / (1 << 20);
    std::printf("%-30s %9.1f MiB  engine %7.3f s (%7.1f MiB/s)  cpio -idm %7.3f s (%7.1f MiB/s)  ratio %.2f\n",
                "install, checksummed package", size, engine, size / engine, cpio, size / cpio, engine / cpio);
    fs::remove_all(root);
    return 0;
}
