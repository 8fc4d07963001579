// The text tools against GNU sed on the same file in the same run:
// - rowsub and rowdel on a large text file (about 1% of its lines match),
//   next to "sed '/P/I s/.*/R/'" and "sed '/P/I d'", outputs compared byte
//   for byte, speeds in MB/s;
// - cfgpatch -v on a large normalised INI file next to 'sed -i' making the
//   same change, results compared, times reported (cfgpatch also flushes the
//   new file to disk, sed does not).
// KVE_BENCH_MB sets the text file's size (default 100); the INI file is a
// fifth of it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Seconds of the best of `rounds` runs of a shell command; -1 when it failed.
double best_time(const std::string& command, int rounds) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto t = clock_type::now();
        if (std::system(command.c_str()) != 0) return -1;
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - t).count());
    }
    return best;
}

std::string tool(const char* name) { return std::string(KVE_TOOLS_DIR) + "/" + name; }

bool same_files(const std::string& a, const std::string& b) { return read_all(a) == read_all(b); }

}  // namespace

int main() {
    const char* env_mb = std::getenv("KVE_BENCH_MB");
    const long mb = env_mb ? std::max(1L, std::atol(env_mb)) : 100;
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string templ = base + "/kve-textbench-XXXXXX";
    if (!mkdtemp(templ.data())) return 1;
    const std::string dir = templ;
    // The tools see the folder as their C: drive; sed gets native paths.
    setenv("KVE_DRIVE_C", dir.c_str(), 1);
    setenv("TEMP", "C:\\TEMP", 1);
    setenv("LC_ALL", "C", 1);

    // Text: lines of words, about one in a hundred holding the search text in some case.
    const char* words[] = {"install", "package", "value", "the", "file", "Path", "=", "C:\\WINNT", "agent", "42"};
    const char* needles[] = {"matchme", "MatchMe", "MATCHME", "mAtChMe"};
    std::mt19937 rng(7);
    {
        std::ofstream out(dir + "/in.txt", std::ios::binary);
        std::string line;
        std::size_t total = 0;
        while (total < std::size_t(mb) << 20) {
            line.clear();
            int n = 3 + int(rng() % 12);
            int at = rng() % 100 == 0 ? int(rng() % n) : -1;
            for (int i = 0; i < n; ++i) {
                if (i) line += ' ';
                line += i == at ? needles[rng() % 4] : words[rng() % 10];
            }
            line += '\n';
            out << line;
            total += line.size();
        }
    }
    const double text_mb = double(read_all(dir + "/in.txt").size()) / (1 << 20);
    const int rounds = 3;

    std::printf("text file: %.1f MB\n%-8s %12s %12s %8s %s\n", text_mb, "", "tool MB/s", "sed MB/s", "ratio",
                "outputs");
    struct {
        const char* name;
        std::string tool_cmd, sed_cmd;
    } runs[] = {
        {"rowsub", tool("rowsub") + " -s matchme -r REPLACED C:\\\\in.txt > " + dir + "/tool.out",
         "sed '/matchme/I s/.*/REPLACED/' " + dir + "/in.txt > " + dir + "/sed.out"},
        {"rowdel", tool("rowdel") + " -s matchme C:\\\\in.txt > " + dir + "/tool.out",
         "sed '/matchme/I d' " + dir + "/in.txt > " + dir + "/sed.out"},
    };
    bool ok = true;
    for (const auto& r : runs) {
        double t = best_time(r.tool_cmd, rounds);
        double s = best_time(r.sed_cmd, rounds);
        bool same = t > 0 && s > 0 && same_files(dir + "/tool.out", dir + "/sed.out");
        ok = ok && same;
        std::printf("%-8s %12.1f %12.1f %8.2f %s\n", r.name, text_mb / t, text_mb / s, s / t,
                    same ? "identical" : "DIFFERENT");
    }

    // INI: one normalised file of many groups; change one item in the middle.
    {
        std::string ini;
        for (long s = 0; ini.size() < (std::size_t(mb) << 20) / 5; ++s) {
            ini += "[Section" + std::to_string(s) + "]\n";
            for (int k = 0; k < 8; ++k) ini += "key" + std::to_string(k) + "=value " + std::to_string(s) + "\n";
            ini += "\n";
        }
        std::ofstream(dir + "/base.ini", std::ios::binary) << ini;
    }
    const double ini_mb = double(read_all(dir + "/base.ini").size()) / (1 << 20);
    std::string probe = read_all(dir + "/base.ini");
    const long middle = long(std::count(probe.begin(), probe.end(), '[')) / 2;
    probe.clear();
    const std::string group = "Section" + std::to_string(middle);
    double tool_t = 1e9, sed_t = 1e9;
    bool same = true;
    for (int i = 0; i < rounds; ++i) {
        if (std::system(("cp " + dir + "/base.ini " + dir + "/tool.ini && cp " + dir + "/base.ini " + dir +
                         "/sed.ini")
                            .c_str()) != 0)
            return 1;
        tool_t = std::min(tool_t, best_time(tool("cfgpatch") + " -g " + group + " -n key3 -v CHANGED C:\\\\tool.ini", 1));
        sed_t = std::min(sed_t, best_time("sed -i '/^\\[" + group + "\\]$/,/^$/ s/^key3=.*/key3=CHANGED/' " + dir +
                                              "/sed.ini",
                                          1));
        same = same && same_files(dir + "/tool.ini", dir + "/sed.ini") &&
               read_all(dir + "/tool.ini") != read_all(dir + "/base.ini");
    }
    ok = ok && same && tool_t > 0 && sed_t > 0;
    std::printf("\nINI file: %.1f MB\n%-8s %12s %12s %s\n%-8s %12.3f %12.3f %s\n", ini_mb, "", "tool s", "sed -i s",
                "results", "cfgpatch", tool_t, sed_t, same ? "identical" : "DIFFERENT");

    std::system(("rm -rf " + dir).c_str());
    return ok ? 0 : 1;
}
