// Package building speed: the engine builds a package from a definition text
// over a tree of many small files and over two large files, next to GNU
// `find | cpio -o -H newc` over the same files in the same run. Both write to
// /dev/null, so the figures compare reading, formatting and writing the
// archive, not the disk the result would land on.
//
// KVE_BENCH_FILES (default 20000) and KVE_BENCH_BIG_MB (default 1024) scale
// the run down for a quick try; KVE_BENCH_DIR chooses where the trees go.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "package/context/fp_ctx.h"
#include "package/ops/fp_ops.h"
#include "package/channel/ioch.h"
#include "scratch_support.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

void write_file(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(f);
}

void make_small_tree(const std::string& root, long files) {
    std::mt19937 rng(7);
    std::string data;
    for (long i = 0; i < files; ++i) {
        std::string dir = root + "/d" + std::to_string(i / 200);
        if (i % 200 == 0) fs::create_directories(dir);
        data.resize(256 + rng() % 3840);
        for (auto& c : data) c = char('a' + rng() % 26);
        write_file(dir + "/f" + std::to_string(i) + ".txt", data);
    }
}

void make_big_file(const std::string& path, long mb) {
    std::mt19937_64 rng(mb);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    FILE* f = std::fopen(path.c_str(), "wb");
    for (long i = 0; i < mb && f; ++i) {
        for (auto& w : block) w = rng();
        std::fwrite(block.data(), 1, block.size() * sizeof(uint64_t), f);
    }
    if (f) std::fclose(f);
}

// The engine: one FPOP_FPBLOCK over the definition, into /dev/null.
double engine_build(const std::string& definition, int64_t* bytes) {
    fp_ctx_ptr ctx(fp_new());
    std::string text = definition;
    fp_set_input(ctx.get(), ioch_mem_init(text.data(), text.size()));
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    fp_set_output(ctx.get(), ioch_fd_init(fd));
    auto start = clock_type::now();
    int status = fp_run_op(ctx.get(), FPOP_FPBLOCK, FP_OPF_RUN_SCRIPTS);
    double s = std::chrono::duration<double>(clock_type::now() - start).count();
    if (status != 0) {
        std::fprintf(stderr, "build failed (%d):\n%s", status, fp_take_log(ctx.get()).c_str());
        std::exit(1);
    }
    *bytes = ctx->bytes_out;
    return s;
}

double cpio_build(const std::string& dir, const std::string& what) {
    std::string cmd = "cd '" + dir + "' && find " + what + " -depth -print | cpio -o -H newc --quiet > /dev/null";
    auto start = clock_type::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cpio failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void compare(const char* title, const std::string& root, const std::string& what, const std::string& keywords) {
    std::string definition = "#*QXK-v2.02\ndescend_dirs=y\n" + keywords + "%\n/" + what + "\n%\n%\n";
    int64_t bytes = 0;
    // Each side twice, alternately, from a warm page cache; the better run
    // counts.
    cpio_build(root, what);
    double engine = 1e30, cpio = 1e30;
    for (int i = 0; i < 2; ++i) {
        engine = std::min(engine, engine_build(definition, &bytes));
        cpio = std::min(cpio, cpio_build(root, what));
    }
    double mb = double(bytes) / (1 << 20);
    std::printf("%-34s %9.1f MiB  engine %7.3f s (%7.1f MiB/s)  cpio -H newc %7.3f s (%7.1f MiB/s)  ratio %.2f\n",
                title, mb, engine, mb / engine, cpio, mb / cpio, engine / cpio);
}

}  // namespace

int main() {
    const long files = bench::env_number("KVE_BENCH_FILES", 20000);
    const long big_mb = bench::env_number("KVE_BENCH_BIG_MB", 1024);
    const std::string root = bench::make_scratch("kve-pkgbench");
    // The engine's C: drive is the scratch folder, so the definition names
    // "/small" and "/big".
    ::setenv("KVE_DRIVE_C", root.c_str(), 1);
    ::setenv("KVE_CURRENT_DRIVE", "C", 1);

    std::printf("package build: %ld small files, 2 x %ld MiB, in %s\n", files, big_mb, root.c_str());
    make_small_tree(root + "/small", files);
    fs::create_directories(root + "/big");
    make_big_file(root + "/big/one.bin", big_mb);
    make_big_file(root + "/big/two.bin", big_mb);

    compare("small files", root, "small", "");
    compare("small files, check fields", root, "small", "file_cksums=y\n");
    compare("two big files", root, "big", "");
    compare("two big files, check fields", root, "big", "file_cksums=y\n");

    fs::remove_all(root);
    return 0;
}
