// Creating many new files in one folder through the platform layer (drive
// mapping, walk beneath the root, names compared without case) against plain
// open(2) of native paths, in the same run and the same kind of folder.
// Package installs create thousands of files per folder: the layer must stay
// linear, within 1.5x of the plain calls.
//
// usage: path_bench [files]   (default 20000; KVE_BENCH_FILES also sets it)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// Both sides write the same names (mixed case, as installs have them).
std::string file_name(int i) { return "Setup" + std::to_string(i) + ".Dat"; }

double plain_run(const std::string& folder, int n) {
    auto t = clock_type::now();
    for (int i = 0; i < n; ++i) {
        int fd = ::open((folder + "/" + file_name(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) std::exit(1);
        ::close(fd);
    }
    return seconds_since(t);
}

double layer_run(const std::string& folder_text, int n) {
    auto t = clock_type::now();
    for (int i = 0; i < n; ++i) {
        int fd = plat::file_open(folder_text + "\\" + file_name(i),
                                 plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_TRUNCATE | plat::OPEN_NOFOLLOW);
        if (fd < 0) std::exit(1);
        plat::file_close(fd);
    }
    return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    int n = 20000;
    if (const char* e = std::getenv("KVE_BENCH_FILES")) n = std::atoi(e);
    if (argc > 1) n = std::atoi(argv[1]);
    if (n <= 0) return 2;

    char dir_template[] = "/tmp/kve-path-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    const std::string root = dir;
    setenv("KVE_DRIVE_C", root.c_str(), 1);

    // Best of three rounds each, alternating, every round in fresh folders.
    double plain = 1e9, layer = 1e9;
    for (int round = 0; round < 3; ++round) {
        const std::string p = root + "/plain" + std::to_string(round);
        const std::string l = "Layer" + std::to_string(round);
        std::filesystem::create_directories(p);
        std::filesystem::create_directories(root + "/" + l + "/Files");
        plain = std::min(plain, plain_run(p, n));
        layer = std::min(layer, layer_run("C:\\" + l + "\\Files", n));
        std::filesystem::remove_all(p);
        std::filesystem::remove_all(root + "/" + l);
    }
    std::printf("%-8s %14s %14s %8s\n", "files", "open(2) s", "layer s", "ratio");
    std::printf("%-8d %14.3f %14.3f %8.2f\n", n, plain, layer, layer / plain);
    std::filesystem::remove_all(root);
    return layer / plain <= 1.5 ? 0 : 3;
}
