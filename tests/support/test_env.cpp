/*
 * Holds the process-wide scratch folder and the helpers built on it. prepare_scratch must run
 * first: it sets g_scratch, which recorder_log and make_temp_dir build their paths from, and
 * points the environment into it. TempDrive, ScopedEnv and DescriptorLimit each save a setting in
 * the constructor and put it back in the destructor.
 */
#include "test_env.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kvetest {

namespace {
std::string g_scratch;
std::atomic<int> g_counter{0};
}  // namespace

bool prepare_scratch() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kvetest-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so templ then holds the folder's real name.
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        return false;
    }
    g_scratch = templ;
    fs::create_directories(templ + "/c");
    setenv("KVE_DRIVE_C", (templ + "/c").c_str(), 1);
    // Clearing every mapping from D: to Z: leaves only the scratch C:.
    unsetenv("KVE_CURRENT_DRIVE");
    for (char d = 'D'; d <= 'Z'; ++d) unsetenv((std::string("KVE_DRIVE_") + d).c_str());
    setenv("KVE_CONSOLE", (templ + "/console.txt").c_str(), 1);
    setenv("KVE_IPC_DIR", (templ + "/ipc").c_str(), 1);
    setenv("KVE_REGISTRY", (templ + "/registry.db").c_str(), 1);
    setenv("KVE_EVENTLOG_FILE", (templ + "/eventlog.txt").c_str(), 1);
    // Program Manager's folder and the record of logged-on users: never the
    // machine's own menu or logins.
    setenv("KVE_PROGMAN_DIR", (templ + "/progman").c_str(), 1);
    setenv("KVE_UTMP", (templ + "/utmp").c_str(), 1);
    // recorder_log uses g_scratch, set above. Its path is the recorder's first argument, so a
    // power-off appends "poweroff" as a line to that log.
    std::string rec = std::string(KVE_RECORDER_PATH) + " " + recorder_log();
    setenv("KVE_SHUTDOWN_COMMAND", (rec + " poweroff").c_str(), 1);
    setenv("KVE_REBOOT_COMMAND", (rec + " reboot").c_str(), 1);
    unsetenv("TEMP");
    unsetenv("KVE_MSGBOX_ANSWER");
    unsetenv("KVE_SHUTDOWN_MESSAGE");
    unsetenv("NOTIFY_SOCKET");
    unsetenv("INVOCATION_ID");
    // Windows open only on a process's own X server, never on the desktop.
    unsetenv("DISPLAY");
    return true;
}

void remove_scratch() {
    // An empty g_scratch means prepare_scratch never succeeded, so there is nothing to remove.
    if (std::getenv("KVE_KEEP_TEST_DIR") || g_scratch.empty()) return;
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
}

const std::string& scratch_dir() { return g_scratch; }

std::string recorder_log() { return g_scratch + "/shutdown-recorder.log"; }

std::string make_temp_dir(std::string_view hint) {
    // The shared counter makes names unique even for the same hint, across threads: "t0", then
    // "t1".
    std::string dir = g_scratch + "/" + std::string(hint) + std::to_string(g_counter.fetch_add(1));
    fs::create_directories(dir);
    return dir;
}

std::string read_file(const std::string& native) {
    std::ifstream in(native, std::ios::binary);
    std::ostringstream ss;
    // For a missing file nothing is inserted, so the result is "".
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& native, std::string_view data) {
    fs::path p(native);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(native, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    // Checked after the write, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + native);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each '\n' and keeps a last line that has none: "a\nb" gives {"a", "b"}.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::set<std::string> names_in(const std::string& native_dir) {
    std::set<std::string> out;
    // directory_iterator throws when the folder is missing.
    for (const auto& e : fs::directory_iterator(native_dir)) out.insert(e.path().filename().string());
    return out;
}

TempDrive::TempDrive(char letter) : letter_(letter) {
    std::string name = std::string("KVE_DRIVE_") + letter;
    const char* old = std::getenv(name.c_str());
    // had_old_ tells an unset variable apart from one set to "".
    had_old_ = old != nullptr;
    if (old) old_ = old;
    root_ = make_temp_dir(std::string("drive") + letter + "-");
    setenv(name.c_str(), root_.c_str(), 1);
}

TempDrive::~TempDrive() {
    std::string name = std::string("KVE_DRIVE_") + letter_;
    if (had_old_) setenv(name.c_str(), old_.c_str(), 1);
    else unsetenv(name.c_str());
}

std::string TempDrive::native(std::string_view rel) const { return root_ + "/" + std::string(rel); }

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    had_old_ = old != nullptr;
    if (old) old_ = old;
    if (value) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_old_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

DescriptorLimit::DescriptorLimit(unsigned long limit) {
    struct rlimit r {};
    ::getrlimit(RLIMIT_NOFILE, &r);
    old_soft_ = r.rlim_cur;
    hard_ = r.rlim_max;
    // A limit above the current soft one leaves it as it was; the hard limit is never changed.
    if (limit < r.rlim_cur) r.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

DescriptorLimit::~DescriptorLimit() {
    const struct rlimit r {old_soft_, hard_};
    ::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace kvetest
