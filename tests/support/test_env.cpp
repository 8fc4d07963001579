#include "test_env.h"

#include <atomic>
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

void init_scratch(const std::string& dir) { g_scratch = dir; }

const std::string& scratch_dir() { return g_scratch; }

std::string recorder_log() { return g_scratch + "/shutdown-recorder.log"; }

std::string make_temp_dir(std::string_view hint) {
    std::string dir = g_scratch + "/" + std::string(hint) + std::to_string(g_counter.fetch_add(1));
    fs::create_directories(dir);
    return dir;
}

std::string read_file(const std::string& native) {
    std::ifstream in(native, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& native, std::string_view data) {
    fs::path p(native);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(native, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) throw std::runtime_error("cannot write " + native);
}

std::set<std::string> names_in(const std::string& native_dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(native_dir)) out.insert(e.path().filename().string());
    return out;
}

TempDrive::TempDrive(char letter) : letter_(letter) {
    std::string name = std::string("KVE_DRIVE_") + letter;
    const char* old = std::getenv(name.c_str());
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

}  // namespace kvetest
