// Test environment shared by every test program. Before any test runs, the
// process gets a private scratch folder and every setting that could reach the
// real machine points into it: drive C:, the registry file, the event-log sink
// and the shut-down/restart commands (a recorder).
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvetest {

// Makes the process's scratch folder and points every setting that could
// reach the real machine into it; every test program and benchmark does this
// before anything runs. false when the folder could not be made.
bool prepare_scratch();
// Removes the scratch folder (unless KVE_KEEP_TEST_DIR is set).
void remove_scratch();

// The process's scratch folder (native path, no trailing '/').
const std::string& scratch_dir();

// Path of the file the recorder appends shut-down/restart requests to.
std::string recorder_log();

// A fresh, empty folder inside the scratch folder.
std::string make_temp_dir(std::string_view hint = "t");

// Reads a whole native file ("" when missing); writes one (creating parents).
std::string read_file(const std::string& native);
void write_file(const std::string& native, std::string_view data);
// The names in a native folder.
std::set<std::string> names_in(const std::string& native_dir);
// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Maps a drive letter to a fresh folder for the lifetime of the object and
// restores the previous mapping afterwards.
class TempDrive {
public:
    explicit TempDrive(char letter = 'C');
    ~TempDrive();
    TempDrive(const TempDrive&) = delete;
    TempDrive& operator=(const TempDrive&) = delete;
    const std::string& root() const { return root_; }
    // Native path of a path below the drive root ("a/b" -> root + "/a/b").
    std::string native(std::string_view rel) const;

private:
    char letter_;
    std::string root_;
    std::string old_;
    bool had_old_;
};

// Sets or unsets an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_old_;
};

// Lowers the process's descriptor limit (its soft limit, never above what
// it was) for a scope.
class DescriptorLimit {
public:
    explicit DescriptorLimit(unsigned long limit);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    unsigned long old_soft_, hard_;
};

// Waits until done() holds, checking every few milliseconds; false when it
// still does not after `seconds`. For state that another thread changes.
template <class F>
bool eventually(F done, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kvetest
