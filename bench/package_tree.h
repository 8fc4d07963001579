// Pieces shared by the package installation benchmarks: a tree of many files,
// the same files as a GNU cpio "odc" archive (the yardstick's input) and as a
// checksummed package built from that archive, and cpio's own extraction.
#pragma once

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
#include "package/codec/fpblock.h"
#include "package/channel/ioch.h"
#include "package/ops/fp_ops.h"

namespace bench {

inline void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

// The shape of a benchmark tree: how many files, how many to a folder, and
// their sizes (each file the same share of mb MiB, or, with max_bytes set, a
// size drawn from min_bytes to max_bytes).
struct tree_shape {
    long files = 10000;
    long mb = 1024;
    long per_folder = 100;
    long min_bytes = 0, max_bytes = 0;
};

// files of random content as the shape says, and the keyword entry every
// package begins with.
inline void make_tree(const std::string& root, const tree_shape& shape) {
    namespace fs = std::filesystem;
    std::mt19937_64 rng(11);
    const bool ranged = shape.max_bytes > 0;
    const std::size_t each = ranged ? std::size_t(shape.max_bytes) : std::size_t(shape.mb) * (1 << 20) / std::size_t(shape.files);
    std::vector<uint64_t> data(each / 8 + 1);
    for (long i = 0; i < shape.files; ++i) {
        std::string dir = root + "/d" + std::to_string(i / shape.per_folder);
        if (i % shape.per_folder == 0) fs::create_directories(dir);
        for (auto& w : data) w = rng();
        const std::size_t size =
            ranged ? std::size_t(shape.min_bytes) + std::size_t(rng() % uint64_t(shape.max_bytes - shape.min_bytes + 1)) : each;
        FILE* f = std::fopen((dir + "/f" + std::to_string(i) + ".bin").c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, size, f) != size) {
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

inline void make_tree(const std::string& root, long files, long mb) {
    tree_shape shape;
    shape.files = files;
    shape.mb = mb;
    make_tree(root, shape);
}

// The archive framed as a checksummed package: the block header line, then
// 16376 data bytes and an 8-byte digest tail per block (or, unchecksummed,
// the archive as it is behind the header line).
inline void make_package(const std::string& archive, const std::string& package, bool checksummed = true) {
    fp_ctx_ptr ctx(fp_new());
    ctx->config.value[KW_do_checksum] = checksummed ? 1 : 0;
    ctx->fpname = "bench";
    int out = ::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fp_set_output(ctx.get(), ioch_fd_init(out));
    ioch_set_modes(ctx->out_stream.get(), 0, 0, checksummed ? 1 : 0);
    fpblock_write_header(ctx.get());
    FILE* in = std::fopen(archive.c_str(), "rb");
    std::vector<char> buf(1 << 20);
    std::size_t n;
    while (in && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) ioch_write(ctx->out_stream.get(), buf.data(), n);
    if (in) std::fclose(in);
    ioch_write(ctx->out_stream.get(), nullptr, 0);
}

// The entries of the tree make_tree made (below src) cycling through the
// folders: d0's first file, d1's first, ..., then d0's second, and so on,
// as other tools and lists made by hand give them (the engine's own writer
// and `find` list each folder's files together). Folders follow their files.
inline void write_interleaved_list(const std::string& path, const tree_shape& shape) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    const long folders = (shape.files + shape.per_folder - 1) / shape.per_folder;
    std::fputs("QvarnoCntlDir/-/cntl\n", f);
    for (long round = 0; round < shape.per_folder; ++round)
        for (long d = 0; d < folders; ++d) {
            const long file = d * shape.per_folder + round;
            if (file < shape.files) std::fprintf(f, "d%ld/f%ld.bin\n", d, file);
        }
    for (long d = 0; d < folders; ++d) std::fprintf(f, "d%ld\n", d);
    std::fclose(f);
}

// root/archive.cpio and root/package.fp of the same files (the tree itself
// is removed again); with the interleaved order, root/archive-interleaved.cpio
// and root/package-interleaved.fp as well.
inline void make_archive_and_package(const std::string& root, const tree_shape& shape, bool interleaved = false) {
    make_tree(root + "/src", shape);
    run("cd '" + root + "/src' && (echo QvarnoCntlDir/-/cntl; find d* -depth -print) | cpio -o -H odc --quiet > '" +
        root + "/archive.cpio'");
    make_package(root + "/archive.cpio", root + "/package.fp");
    if (interleaved) {
        write_interleaved_list(root + "/list.txt", shape);
        run("cd '" + root + "/src' && cpio -o -H odc --quiet < '" + root + "/list.txt' > '" + root +
            "/archive-interleaved.cpio'");
        make_package(root + "/archive-interleaved.cpio", root + "/package-interleaved.fp");
        std::filesystem::remove(root + "/list.txt");
    }
    std::filesystem::remove_all(root + "/src");
}

inline void make_archive_and_package(const std::string& root, long files, long mb) {
    tree_shape shape;
    shape.files = files;
    shape.mb = mb;
    make_archive_and_package(root, shape);
}

// The system calls of a command (every thread and child), as `strace -c -f`
// counts them; -1 when strace is not installed or the count cannot be read.
inline long count_syscalls(const std::string& cmd, const std::string& scratch) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) return -1;
    const std::string out = scratch + "/strace.txt";
    if (std::system(("strace -f -c -o '" + out + "' " + cmd + " >/dev/null").c_str()) != 0) return -1;
    FILE* f = std::fopen(out.c_str(), "r");
    if (!f) return -1;
    char line[512];
    long calls = -1;
    while (std::fgets(line, sizeof line, f)) {
        // "100.00    0.123456           1    123456      789 total"
        std::string s = line;
        if (s.find(" total") == std::string::npos) continue;
        double pct, secs;
        long usecs, n;
        if (std::sscanf(line, "%lf %lf %ld %ld", &pct, &secs, &usecs, &n) == 4) calls = n;
        else if (std::sscanf(line, "%lf %lf %ld", &pct, &secs, &n) == 3) calls = n;
    }
    std::fclose(f);
    std::filesystem::remove(out);
    return calls;
}

// Seconds GNU cpio takes to extract the archive into dest.
inline double cpio_extract(const std::string& archive, const std::string& dest) {
    std::filesystem::create_directories(dest);
    auto start = std::chrono::steady_clock::now();
    run("cd '" + dest + "' && cpio -idm --quiet < '" + archive + "'");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds the package engine takes to install the package file into dest
// (drive C: mapped to it); a failed install ends the benchmark with its log.
inline double engine_install(const std::string& package, const std::string& dest) {
    std::filesystem::create_directories(dest);
    ::setenv("KVE_DRIVE_C", dest.c_str(), 1);
    fp_ctx_ptr ctx(fp_new());
    fp_set_input(ctx.get(), ioch_fd_init(::open(package.c_str(), O_RDONLY | O_CLOEXEC)));
    auto start = std::chrono::steady_clock::now();
    int status = fp_install(ctx.get(), 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
        std::fprintf(stderr, "install failed (%d):\n%s", status, fp_take_log(ctx.get()).c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace bench
