// Shutting the machine down at the agent's exit, as a request or a package
// script asked.
#pragma once

// Asks for an orderly shut-down (programs are not forced closed), or a restart
// when reboot is non-zero. Non-zero on success; failures are logged (564).
int mp_shutdown_system(int reboot);
