// What one run of a registry tool costs, against the sqlite3 shell doing the
// same statements on the same store:
//   - N hivewrite runs into one key, then N hiveread runs, next to N shell
//     runs of the equivalent INSERT and N of the SELECT (goal: each tool run
//     within 2x of a shell run);
//   - hivelist of that key (N values) next to one shell SELECT of its rows
//     (goal: within 10x).
// N is 10000, or KVE_BENCH_RUNS for a quick try. Everything lives in a
// scratch folder: the store, drive C: and its TEMP.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with its output thrown away; exits the benchmark when it fails.
void run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", args[0].c_str());
        std::exit(1);
    }
}

double timed_run(const std::vector<std::string>& args) {
    auto start = Clock::now();
    run(args);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Microseconds per run of tool(i) and of shell(i) for i in [0, n). The two
// take turns, so that the load of a shared machine falls on both alike.
template <typename Tool, typename Shell>
std::pair<double, double> per_run_us(int n, Tool tool, Shell shell) {
    double tool_us = 0, shell_us = 0;
    for (int i = 0; i < n; ++i) {
        tool_us += timed_run(tool(i));
        shell_us += timed_run(shell(i));
    }
    return {tool_us / n, shell_us / n};
}

void line(const char* what, double tool_us, double shell_us, double goal) {
    double ratio = tool_us / shell_us;
    std::printf("%-34s %10.0f us  sqlite3 %10.0f us  ratio %5.2f  goal <= %.0fx  %s\n", what, tool_us, shell_us, ratio,
                goal, ratio <= goal ? "met" : "MISSED");
}

}  // namespace

int main() {
    int n = 10000;
    if (const char* e = std::getenv("KVE_BENCH_RUNS")) n = std::max(1, std::atoi(e));
    char templ[] = "/tmp/kvebench-reg-XXXXXX";
    std::string dir = mkdtemp(templ);
    std::string db = dir + "/registry.db";
    std::filesystem::create_directories(dir + "/c");
    setenv("KVE_REGISTRY", db.c_str(), 1);
    setenv("KVE_DRIVE_C", (dir + "/c").c_str(), 1);
    unsetenv("TEMP");
    const std::string bin = KVE_TOOLS_DIR;
    const std::string hivewrite = bin + "/hivewrite", hiveread = bin + "/hiveread", hivelist = bin + "/hivelist";

    // The store exists before anything is timed, with one key for the tools
    // and one for the shell.
    run({hivewrite, "-k", "SOFTWARE\\BenchShell", "-n", "x", "-v", "x"});
    auto shell = [&](const std::string& sql) {
        return std::vector<std::string>{"sqlite3", "-batch", "-init", "/dev/null", db, sql};
    };
    const std::string shell_key =
        "(SELECT k.id FROM reg_keys k JOIN reg_keys s ON k.parent = s.id JOIN reg_keys h ON s.parent = h.id"
        " WHERE h.parent = 0 AND h.lname = 'hkey_local_machine' AND s.lname = 'software' AND k.lname = 'benchshell')";

    std::printf("registry tools against the sqlite3 shell, %d runs each\n", n);
    auto [write_us, insert_us] = per_run_us(
        n,
        [&](int i) {
            std::string v = "v" + std::to_string(i);
            return std::vector<std::string>{hivewrite, "-k", "SOFTWARE\\Bench", "-n", v, "-v", "value " + v};
        },
        [&](int i) {
            std::string v = "v" + std::to_string(i);
            return shell("INSERT INTO reg_values(key, name, lname, type, data) VALUES(" + shell_key + ", '" + v +
                         "', '" + v + "', 1, CAST('value " + v + "' AS BLOB) || X'00');");
        });
    auto [read_us, select_us] = per_run_us(
        n,
        [&](int i) {
            return std::vector<std::string>{hiveread, "-k", "SOFTWARE\\Bench", "-n", "v" + std::to_string(i)};
        },
        [&](int i) {
            return shell("SELECT type, data FROM reg_values WHERE key = " + shell_key + " AND lname = 'v" +
                         std::to_string(i) + "';");
        });
    auto [list_us, rows_us] = per_run_us(
        5, [&](int) { return std::vector<std::string>{hivelist, "SOFTWARE\\Bench"}; },
        [&](int) { return shell("SELECT name, type, data FROM reg_values WHERE key = " + shell_key + " ORDER BY id;"); });

    line("hivewrite, one value", write_us, insert_us, 2);
    line("hiveread, one value", read_us, select_us, 2);
    line(("hivelist, " + std::to_string(n) + " values").c_str(), list_us, rows_us, 10);
    std::filesystem::remove_all(dir);
    return 0;
}
