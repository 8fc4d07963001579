// The agent's platform services: running a program and collecting its result
// (package scripts and remote execution), listing a directory, describing the
// machine, and shutting it down at exit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/platform_info.h"
#include "platform/dirsearch.h"

// Longest command line a program may be started with.
inline constexpr std::size_t MP_MAX_COMMAND_LINE = 255;

// The command line mp_run_program starts: the program with '/' turned into
// '\'; the vector's entries 1 to 99 (up to the first null) unless the extra
// text begins with '@'; then the extra text without its '@', when not empty.
// nullopt when it would exceed MP_MAX_COMMAND_LINE characters.
std::optional<std::string> mp_command_line(const char* program, const char* extra, const char* const* argv);

// Runs a program as a hidden process. async > 0: starts it and returns 0.
// Otherwise waits: a non-zero exit status is the result; after 0 the code in
// the TEMP directory's error-code file is (0 when there is none), and the file
// is deleted; the code 0xFE00 becomes 0 and asks for a restart (AS_SHUTDOWN,
// AS_REBOOT, AS_STOP). -1, logged as message 563, when nothing was started.
// Runs that wait are serialised process-wide, since the error-code file has
// one name for the whole machine.
int mp_run_program(const char* program, const char* extra, const char* const* argv, int async);

// As mp_run_program waiting, but for at most `seconds` (queueing behind
// another waiting run included). At the bound the program is left running
// (collected later, never killed) and the result is -1 with last error 258;
// it keeps the error-code file until it has ended, so later runs that wait
// queue behind it and it can never answer for one of them.
int mp_run_program_timed(const char* program, const char* extra, const char* const* argv, int seconds);

// Turns every '/' into '\' in place and returns the text.
char* mp_native_path(char* text);
std::string& mp_native_path(std::string& text);

// Directory listing handle (counted allocation).
struct mp_dir {
    std::unique_ptr<plat::DirSearch> search;
    plat::FindData current;
};
// nullptr when nothing matches; the first entry is current.
mp_dir* mp_opendir(const char* pattern);
// The next entry is current; at the end the handle is freed and nullptr
// returned (the caller must not close it then).
mp_dir* mp_readdir(mp_dir* dir);
int mp_closedir(mp_dir* dir);
// Copies the current entry's name, its directory bit (0x10 or 0) and size.
int mp_direntry(const mp_dir* dir, std::string* name, int* is_dir, uint32_t* size);

// Sockets need no start-up here; kept so that start-up reads as before.
int mp_net_startup();

// Fills coprocessor, base memory, floppy drives, serial ports, OS version and
// memory; the caller fills host type, version and host name. Returns 0.
int mp_platform_info(platform_info& info);

// Logs a platform_info of any host type at level 1.
void log_sysinfo(const platform_info& info);

// Asks for an orderly shut-down (programs are not forced closed), or a restart
// when reboot is non-zero. Non-zero on success; failures are logged (564).
int mp_shutdown_system(int reboot);
