// Shutting the machine down or restarting it at agent exit. The commands come
// from KVE_SHUTDOWN_COMMAND and KVE_REBOOT_COMMAND (split into words, run
// without a shell; defaults "systemctl poweroff" and "systemctl reboot"),
// both of which ask for an orderly shut-down: programs are not killed first.
// A setting that is present but empty refuses to shut down at all.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The words of the command that shuts down (reboot false) or restarts; none
// when its setting is present but empty.
std::vector<std::string> shutdown_command(bool reboot);

// Runs that command and waits for it; true when it exited with 0, else false
// with the last error set (5 when the setting refuses every shut-down).
bool system_shutdown(bool reboot);

}  // namespace plat
