// main() of every test program: gives the process a scratch folder and points
// every setting that could touch the real machine into it before any test runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_env.h"

namespace kvetest {
void init_scratch(const std::string& dir);
}

// Tests exercise allocation failure on purpose: the sanitizer's allocator
// must then return NULL like the real one instead of aborting.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kvetest-XXXXXX";
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        return 1;
    }
    kvetest::init_scratch(templ);
    std::filesystem::create_directories(templ + "/c");
    setenv("KVE_DRIVE_C", (templ + "/c").c_str(), 1);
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
    std::string rec = std::string(KVE_RECORDER_PATH) + " " + kvetest::recorder_log();
    setenv("KVE_SHUTDOWN_COMMAND", (rec + " poweroff").c_str(), 1);
    setenv("KVE_REBOOT_COMMAND", (rec + " reboot").c_str(), 1);
    unsetenv("TEMP");
    unsetenv("KVE_MSGBOX_ANSWER");
    unsetenv("KVE_SHUTDOWN_MESSAGE");
    unsetenv("NOTIFY_SOCKET");
    unsetenv("INVOCATION_ID");
    // Windows open only on a test's own X server, never on the desktop.
    unsetenv("DISPLAY");

    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!std::getenv("KVE_KEEP_TEST_DIR")) {
        std::error_code ec;
        std::filesystem::remove_all(templ, ec);
    }
    return rc;
}
