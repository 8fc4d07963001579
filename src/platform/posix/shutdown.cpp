#include "platform/shutdown.h"

#include <sys/wait.h>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/process.h"

namespace plat {

namespace {
// The command ran but refused (exit status not 0): "a device attached to the
// system is not functioning", NT's general failure.
constexpr uint32_t kGeneralFailure = 31;
}  // namespace

std::vector<std::string> shutdown_command(bool reboot) {
    auto text = env_get(reboot ? "KVE_REBOOT_COMMAND" : "KVE_SHUTDOWN_COMMAND");
    // Set but empty means "never": no fallback to the default.
    if (text) return split_command_line(*text);
    return {"systemctl", reboot ? "reboot" : "poweroff"};
}

bool system_shutdown(bool reboot) {
    std::vector<std::string> words = shutdown_command(reboot);
    if (words.empty()) {
        set_last_error(ERR_ACCESS_DENIED);
        return false;
    }
    // The command names a native program (a Linux path or a name on PATH), so
    // it bypasses the Windows path mapping of spawn_process, and is started as
    // every other program is.
    pid_t pid = spawn_argv(words);
    if (pid < 0) return false;
    int status = wait_process(pid);
    if (status != 0) {
        if (status > 0) set_last_error(kGeneralFailure);
        return false;
    }
    return true;
}

}  // namespace plat
