// The service control manager (StartServiceCtrlDispatcher,
// RegisterServiceCtrlHandler, SetServiceStatus), standing on systemd.
//
// A process runs as a service when systemd started it (NOTIFY_SOCKET or
// INVOCATION_ID set) or KVE_SERVICE=1 says so; otherwise the dispatcher fails
// as NT's does for a program started from a prompt. Status reports become one
// notify datagram each; controls arrive as signals: SIGTERM stop, SIGUSR1
// pause, SIGUSR2 continue, SIGHUP interrogate. The dispatcher blocks those
// four signals in every thread of the process and takes them on its own
// thread, which also runs the control handler.
//
// Only the service program links this part of the layer (libsystemd).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;

// The process was not started by the service control manager.
inline constexpr uint32_t ERR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
// The service's own exit code (service_specific_exit_code) tells the reason.
inline constexpr uint32_t ERR_SERVICE_SPECIFIC_ERROR = 1066;

struct service_status {
    uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
    uint32_t current_state = SERVICE_STOPPED;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = 0;
    uint32_t service_specific_exit_code = 0;
    uint32_t check_point = 0;
    uint32_t wait_hint = 0;
};

// The service's main routine: its arguments are the service name, then the
// start parameters (here the process's own arguments after the program name).
using service_main_routine = void (*)(int argc, char** argv);
using service_control_routine = void (*)(uint32_t control);

struct service_table_entry {
    const char* name;  // nullptr ends the table
    service_main_routine main;
};

struct service_status_handle;

// Runs the first service of the table and returns when its main routine has
// returned. false with the last error set (1063: not started as a service).
bool start_service_ctrl_dispatcher(const service_table_entry* table, int argc, char** argv);

// Registers the handler that the dispatcher thread calls for each control.
// nullptr with the last error set when no dispatcher runs.
service_status_handle* register_service_ctrl_handler(std::string_view name, service_control_routine handler);

// Reports a status as one notify datagram (nothing is sent when the process
// has no notify socket). false with the last error set when it could not be
// sent.
bool set_service_status(service_status_handle* handle, const service_status& status);

// The text of the datagram that reports a status.
std::string service_status_text(const service_status& status);

}  // namespace plat
