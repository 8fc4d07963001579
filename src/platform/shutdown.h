// Shutting the machine down or restarting it at agent exit. The commands come
// from KVE_SHUTDOWN_COMMAND and KVE_REBOOT_COMMAND (split into words, run
// without a shell; defaults "systemctl poweroff" and "systemctl reboot"),
// both of which ask for an orderly shut-down: programs are not killed first.
// A setting that is present but empty refuses to shut down at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The words of the command that shuts down (reboot false) or restarts; none
// when its setting is present but empty.
std::vector<std::string> shutdown_command(bool reboot);

// Runs that command and waits for it; true when it exited with 0, else false
// with the last error set (5 when the setting refuses every shut-down).
bool system_shutdown(bool reboot);

// A shut-down asked for by a program (InitiateSystemShutdown): the message for
// the user reaches the command in KVE_SHUTDOWN_MESSAGE (unset when empty).
// A delay of 0 runs the command and waits for it, as system_shutdown does.
// A delay of n seconds starts a waiter in a session of its own that runs the
// command n seconds later, and returns at once; a program that is missing
// fails at once. false with the last error set: 2 missing program, 5 not
// executable, 31 the command exited with a status other than 0.
bool initiate_system_shutdown(std::string_view message, uint32_t delay_seconds, bool reboot);

// Enabling the shut-down privilege in the process's token: this platform
// has no such privilege to enable, so it always succeeds.
inline bool enable_shutdown_privilege() { return true; }

}  // namespace plat
