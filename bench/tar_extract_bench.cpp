// Tar extraction by the agent's extractor against GNU `tar -xf` of the same
// archive into an empty folder, in the same run: 20,000 small files in 100
// folders listed folder by folder, the same files cycling through the 100
// folders (the first file of each folder, then the second of each, ...),
// 20,000 small files in one folder, and two large files; then link members
// in one folder beside regular ones: 10,000 small files, one file and
// 10,000 hard links to it, one file and 10,000 symbolic links to it, and
// one file and 70,000 hard links to it.
//
// The extractor is driven in-process, as the agent's request 1 drives it with
// the tar flag: the archive arrives in pieces of one transfer block's payload
// (1948 bytes) and each piece goes to tar_extract. The agent adds nothing per
// member on that path, only per block (the transfer itself, measured by
// transfer_bench). The destination is a Windows path text on drive C:, mapped
// to the scratch folder. Both sides read the archive from the page cache and
// start from an empty folder, with the other side's tree removed and the file
// system synced before each timed step; the order of the two alternates from
// run to run.
//
// The extractor makes every link a copy of its target, GNU tar a link: the
// link archives measure what a link member costs beside a regular member of
// the same size (the "regular" archive). One stream holds at most 65,536
// link members: of the 70,000 the extractor makes that many and fails the
// stream, as it reports the rest; GNU tar stops at the file system's own
// limit of links to one file (65,000 on ext4) and fails too. Their trees are
// not compared, only the extractor's count of files. The link archives are
// written here (GNU tar cannot archive more links to one file than the file
// system holds); GNU tar reads them as it reads its own.
//
// KVE_BENCH_KEEP=1 leaves the archives (and says where), and
// KVE_BENCH_ONE=archive:folder extracts one of them alone, for a profiler.
// KVE_BENCH_ARCHIVES=name,name... runs only those archives (100dirs,
// cycling, 1dir, large, regular, hard, symbolic, hard70k).
// KVE_BENCH_FILES sets the number of small files (default 20000),
// KVE_BENCH_FOLDERS the folders of the first two archives (default 100), KVE_BENCH_MB
// the size of each large file (default 500), KVE_BENCH_LINKS the members of
// the regular, hard and symbolic archives (default 10000), KVE_BENCH_MANY_LINKS
// the links of hard70k (default 70000), KVE_BENCH_RUNS the number of runs
// (default 5), KVE_BENCH_DIR where the scratch folder goes; KVE_BENCH_VERBOSE=1
// prints every run's times. The ratio (time of
// tar / time of the extractor, above 1: the extractor is faster) is given as
// median, min and max over the runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/transfer/tar_extract.h"
#include "platform/descriptor_limit.h"
#include "scratch_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t kPiece = 1948;

void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

// Runs a program (no shell) and waits; false unless it exits with 0. quiet:
// its standard error goes nowhere.
bool run(std::vector<std::string> args, bool quiet = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Bytes that do not compress and cost little to make.
void fill(std::string& buf, uint64_t& state) {
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::copy_n(reinterpret_cast<const char*>(&state), 8, buf.data() + i);
    }
}

void write_file(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size()) || ::close(fd) != 0) die(path);
}

// Small files of 100 to 4000 bytes, spread over folders folders.
void make_small_tree(const std::string& root, int files, int folders) {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    std::string data;
    for (int i = 0; i < files; ++i) {
        const std::string dir = folders > 1 ? root + "/dir" + std::to_string(i % folders) : root;
        if (i < folders) fs::create_directories(dir);
        data.resize(100 + (i * 7919) % 3900);
        fill(data, state);
        write_file(dir + "/file" + std::to_string(i) + ".dat", data);
    }
}

// The members of make_small_tree's tree cycling through its folders (the
// folders first), as tar -T takes them.
void write_cycling_list(const std::string& path, int files, int folders) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) die(path);
    for (int d = 0; d < folders; ++d) std::fprintf(f, "./dir%d\n", d);
    for (int i = 0; i < files; ++i) std::fprintf(f, "./dir%d/file%d.dat\n", i % folders, i);
    std::fclose(f);
}

void make_large_tree(const std::string& root, long mb) {
    fs::create_directories(root);
    uint64_t state = 0x2545f4914f6cdd1dull;
    std::string block(1 << 20, '\0');
    for (int f = 0; f < 2; ++f) {
        const std::string path = root + "/large" + std::to_string(f) + ".bin";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) die(path);
        for (long i = 0; i < mb; ++i) {
            fill(block, state);
            if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) die(path);
        }
        ::close(fd);
    }
}

// One ustar member: its header (mode 0644, a fixed time) and its data
// padded to the block.
void append_member(std::string& out, const std::string& name, const std::string& data, char type = '0',
                   const std::string& link = "") {
    std::string h(512, '\0');
    std::copy_n(name.data(), std::min<std::size_t>(name.size(), 100), h.data());
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    std::snprintf(&h[124], 12, "%011zo", data.size());
    std::snprintf(&h[136], 12, "%011o", 1300000000);
    h[156] = type;
    std::copy_n(link.data(), std::min<std::size_t>(link.size(), 100), h.data() + 157);
    std::copy_n("ustar\0" "00", 8, h.data() + 257);
    std::fill_n(h.data() + 148, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    out += h;
    out += data;
    out.resize((out.size() + 511) / 512 * 512, '\0');
}

// count small files of one size in one folder, or (type '1' or '2') one
// such file and count links to it beside it.
void write_one_folder_archive(const std::string& path, int count, char type) {
    uint64_t state = 0x51ed2701f3a5c3b9ull;
    std::string data(1000, '\0'), out;
    fill(data, state);
    if (type != '0') append_member(out, "d/target.dat", data);
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "d/%s%05d.dat", type == '0' ? "file" : "link", i);
        if (type == '0') {
            fill(data, state);
            append_member(out, name, data);
        } else {
            // A hard link names its target from the archive's root, a
            // symbolic one from its own folder.
            append_member(out, name, "", type, type == '1' ? "d/target.dat" : "target.dat");
        }
    }
    out.append(1024, '\0');
    write_file(path, out);
}

void sync_folder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// The agent's message catalogues, built beside the programs, go to c:\etc
// on the drive root, where the agent finds them: the log lines of each
// member cost what they cost the agent, and go to the log file.
void start_log(const std::string& root) {
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    fs::create_directories(root + "/etc");
    bool found = false;
    for (const char* cat : {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"}) {
        if (!fs::exists(bin / cat)) continue;
        fs::copy_file(bin / cat, root + "/etc/" + cat, fs::copy_options::overwrite_existing);
        found = true;
    }
    agent_state_create();
    log_open("C:\\bench.log");
    if (!found || log_find_catalogs() != 0) std::fprintf(stderr, "the agent's message catalogues are missing\n");
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// may_fail: the archive holds more than tar can make (it goes on past a
// member it cannot make, and fails at the end; what it says of each is not
// shown).
double time_tar(const std::string& archive, const std::string& out, bool may_fail) {
    fs::create_directories(out);
    sync_folder(out);
    const auto start = clock_type::now();
    if (!run({"tar", "-xf", archive, "-C", out}, may_fail) && !may_fail) die("tar -xf " + archive);
    return seconds_since(start);
}

// The archive read as a file is read, fed to the extractor in block-sized
// pieces. fails: the stream is expected to fail at its end (links it does
// not make), and not before.
double time_agent(const std::string& archive, const std::string& scratch, const std::string& out_name,
                  bool fails = false) {
    sync_folder(scratch);
    const auto start = clock_type::now();
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(archive);
    tar_state ts;
    const std::string dest = "C:\\" + out_name;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) die(archive);
        if (n == 0) break;
        for (ssize_t pos = 0; pos < n; pos += ssize_t(kPiece)) {
            const int len = int(std::min<ssize_t>(ssize_t(kPiece), n - pos));
            if (tar_extract(ts, dest, buf.data() + pos, len) != 0) {
                std::fprintf(stderr, "tar_extract failed on %s\n", archive.c_str());
                std::exit(1);
            }
        }
    }
    ::close(fd);
    if ((tar_extract(ts, dest, nullptr, 0) != 0) != fails) {
        std::fprintf(stderr, "tar_extract flush %s on %s\n", fails ? "did not fail" : "failed", archive.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

// Entries and bytes of a tree, to see that both sides made the same.
std::pair<long, uintmax_t> census(const std::string& root) {
    long entries = 0;
    uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        ++entries;
        if (e.is_regular_file()) bytes += e.file_size();
    }
    return {entries, bytes};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
    // The engine runs with the descriptor limit the agent takes at start.
    plat::raise_descriptor_limit();
    // KVE_BENCH_ONE=archive:folder runs the extractor alone (for a profiler):
    // the archive into the folder, drive C: mapped to its parent.
    if (const char* one = std::getenv("KVE_BENCH_ONE")) {
        const std::string spec = one;
        const fs::path out = spec.substr(spec.find(':') + 1);
        ::setenv("KVE_DRIVE_C", out.parent_path().c_str(), 1);
        ::setenv("KVE_CURRENT_DRIVE", "C", 1);
        start_log(out.parent_path());
        time_agent(spec.substr(0, spec.find(':')), out.parent_path(), out.filename());
        return 0;
    }
    const int files = int(bench::env_number("KVE_BENCH_FILES", 20000));
    const int folders = int(std::max(2L, bench::env_number("KVE_BENCH_FOLDERS", 100)));
    const long mb = bench::env_number("KVE_BENCH_MB", 500);
    const int runs = int(std::max(1L, bench::env_number("KVE_BENCH_RUNS", 5)));
    const bool verbose = bench::env_number("KVE_BENCH_VERBOSE", 0) != 0;
    const std::string scratch = bench::make_scratch("tar-extract-bench");
    ::setenv("KVE_DRIVE_C", scratch.c_str(), 1);
    ::setenv("KVE_CURRENT_DRIVE", "C", 1);
    start_log(scratch);

    const int links = int(std::max(1L, bench::env_number("KVE_BENCH_LINKS", 10000)));
    const int many_links = int(std::max(1L, bench::env_number("KVE_BENCH_MANY_LINKS", 70000)));
    const char* only = std::getenv("KVE_BENCH_ARCHIVES");
    auto wanted = [&](const char* name) {
        if (!only || !*only) return true;
        const std::string list = std::string(",") + only + ",";
        return list.find(std::string(",") + name + ",") != std::string::npos;
    };

    struct workload {
        const char* name;
        std::string archive;
        // Links beyond what one stream makes: the extractor's files are
        // counted (this many) instead of compared with tar's tree.
        long capped_files = -1;
    };
    std::vector<workload> loads;
    auto make_archive = [&](const char* name, auto&& make) {
        if (!wanted(name)) return;
        const std::string src = scratch + "/src";
        make(src);
        const std::string archive = scratch + "/" + name + ".tar";
        if (!run({"tar", "-cf", archive, "-C", src, "."})) die("tar -cf");
        fs::remove_all(src);
        loads.push_back({name, archive});
    };
    make_archive("100dirs", [&](const std::string& src) { make_small_tree(src, files, folders); });
    if (wanted("cycling")) {
        // The same tree, its members cycling through the folders.
        const std::string src = scratch + "/src", list = scratch + "/list.txt";
        make_small_tree(src, files, folders);
        write_cycling_list(list, files, folders);
        const std::string archive = scratch + "/cycling.tar";
        if (!run({"tar", "-cf", archive, "-C", src, "--no-recursion", "-T", list})) die("tar -cf -T");
        fs::remove_all(src);
        fs::remove(list);
        loads.push_back({"cycling", archive});
    }
    make_archive("1dir", [&](const std::string& src) { make_small_tree(src, files, 1); });
    make_archive("large", [&](const std::string& src) { make_large_tree(src, mb); });
    // The extractor holds at most this many link members of one stream.
    constexpr long kMaxLinks = 65536;
    for (const auto& [name, count, type] : {std::tuple{"regular", links, '0'}, std::tuple{"hard", links, '1'},
                                             std::tuple{"symbolic", links, '2'}, std::tuple{"hard70k", many_links, '1'}}) {
        if (!wanted(name)) continue;
        const std::string archive = scratch + "/" + name + ".tar";
        write_one_folder_archive(archive, count, type);
        // The folder d, the target and the links made.
        const long capped = type != '0' && count > kMaxLinks ? 2 + kMaxLinks : -1;
        loads.push_back({name, archive, capped});
    }

    std::printf("%d small files (100dirs, cycling: in %d folders), 2 files of %ld MB, %d members in one folder "
                "(regular, hard, symbolic), %d hard links (hard70k), %d runs; ratio = time of tar -xf / time of the "
                "extractor\n",
                files, folders, mb, links, many_links, runs);
    std::printf("%-8s %10s %10s %8s %8s %8s\n", "archive", "tar ms", "agent ms", "median", "min", "max");
    int status = 0;
    std::map<std::string, double> agent_ms;  // median of each archive
    for (const auto& load : loads) {
        std::vector<double> tar_s, agent_s, ratio;
        for (int r = 0; r < runs; ++r) {
            // Each side starts from the same state: the other's tree removed
            // and everything written so far on the disk.
            const std::string tar_out = scratch + "/out-tar", agent_out = scratch + "/out-agent";
            std::pair<long, uintmax_t> tar_tree, agent_tree;
            auto tar_step = [&] {
                const double t = time_tar(load.archive, tar_out, load.capped_files >= 0);
                if (r == 0) tar_tree = census(tar_out);
                fs::remove_all(tar_out);
                return t;
            };
            auto agent_step = [&] {
                const double a = time_agent(load.archive, scratch, "out-agent", load.capped_files >= 0);
                if (r == 0) agent_tree = census(agent_out);
                fs::remove_all(agent_out);
                return a;
            };
            double t, a;
            if (r % 2 == 0) {
                t = tar_step();
                a = agent_step();
            } else {
                a = agent_step();
                t = tar_step();
            }
            if (r == 0 && load.capped_files >= 0) {
                if (agent_tree.first != load.capped_files) {
                    std::printf("%-8s the extractor made %ld entries, not %ld\n", load.name, agent_tree.first,
                                load.capped_files);
                    status = 1;
                }
            } else if (r == 0 && tar_tree != agent_tree) {
                std::printf("%-8s the extractor's tree DIFFERS from tar's\n", load.name);
                status = 1;
            }
            if (verbose) std::printf("  run %d: tar %.1f ms, extractor %.1f ms\n", r + 1, t * 1000, a * 1000);
            tar_s.push_back(t);
            agent_s.push_back(a);
            ratio.push_back(t / a);
        }
        std::printf("%-8s %10.1f %10.1f %8.2f %8.2f %8.2f\n", load.name, median(tar_s) * 1000, median(agent_s) * 1000,
                    median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                    *std::max_element(ratio.begin(), ratio.end()));
        std::fflush(stdout);
        agent_ms[load.name] = median(agent_s) * 1000;
    }
    // What a link member costs the extractor beside a regular member.
    if (agent_ms.count("regular")) {
        for (const char* name : {"hard", "symbolic"})
            if (agent_ms.count(name))
                std::printf("extractor, %s link members / regular members: %.2f\n", name,
                            agent_ms[name] / agent_ms["regular"]);
    }
    if (bench::env_number("KVE_BENCH_KEEP", 0) != 0) {
        for (const auto& load : loads) std::printf("kept: %s\n", load.archive.c_str());
    } else {
        fs::remove_all(scratch);
    }
    return status;
}
