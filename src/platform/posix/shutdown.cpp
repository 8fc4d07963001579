#include "platform/shutdown.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/process.h"

extern char** environ;

namespace plat {

namespace {
// The command ran but refused (exit status not 0): "a device attached to the
// system is not functioning", NT's general failure.
constexpr uint32_t kGeneralFailure = 31;
}  // namespace

std::vector<std::string> shutdown_command(bool reboot) {
    auto text = env_get(reboot ? "KVE_REBOOT_COMMAND" : "KVE_SHUTDOWN_COMMAND");
    std::vector<std::string> words;
    if (text) words = split_command_line(*text);
    if (words.empty()) words = {"systemctl", reboot ? "reboot" : "poweroff"};
    return words;
}

bool system_shutdown(bool reboot) {
    std::vector<std::string> words = shutdown_command(reboot);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // The command names a native program (a Linux path or a name on PATH), so
    // it bypasses the Windows path mapping of spawn_process.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        set_last_error(win32_from_errno(rc));
        return false;
    }
    int status = wait_process(pid);
    if (status != 0) {
        if (status > 0) set_last_error(kGeneralFailure);
        return false;
    }
    return true;
}

}  // namespace plat
