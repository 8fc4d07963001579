// Shutting the machine down or restarting it at agent exit. The commands come
// from KVE_SHUTDOWN_COMMAND and KVE_REBOOT_COMMAND (split into words, run
// without a shell; defaults "systemctl poweroff" and "systemctl reboot"),
// both of which ask for an orderly shut-down: programs are not killed first.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The words of the command that shuts down (reboot false) or restarts.
std::vector<std::string> shutdown_command(bool reboot);

// Runs that command and waits for it; true when it exited with 0, else false
// with the last error set.
bool system_shutdown(bool reboot);

}  // namespace plat
