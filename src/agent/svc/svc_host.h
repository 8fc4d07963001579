// The service host of agentd: the process hands itself to the service
// control manager with the one service "KVE Agent"; the service's main
// routine reports its progress, starts the agent thread, which runs fts_main
// with the service's arguments, reports the service running once the agent
// listens (a start-up that fails never reports it), and waits until the
// service is stopped, or until the agent ends on its own.
//
// A stop ends the process without the agent's exit path: lock files stay and
// open connections are cut, and the next start finds the CONNECT lock and
// recovers. Pause holds the accept loop at its gate; connections already open
// and the tick thread go on.
#pragma once

#include <cstdint>

inline constexpr char SVC_NAME[] = "KVE Agent";

// The argument count and vector the agent thread passes to fts_main.
struct svc_args {
    int argc = 0;
    char** argv = nullptr;
};

// The process entry's work. Returns the process's exit status: 0 when the
// service stopped with exit code 0, else 1 (also when the dispatcher could
// not start).
int svc_main(int argc, char** argv);

void svc_service_main(int argc, char** argv);
void svc_control_handler(uint32_t control);
void svc_agent_thread(svc_args* args);

// Fills the status record and reports it; non-zero on success. A failed
// report goes through svc_report_error with "SetServiceStatus".
int svc_set_status(uint32_t state, uint32_t win32_exit_code, uint32_t check_point, uint32_t wait_hint);

// Saves the last error (it becomes the stopped service's exit code), writes
// an error event "KVE Agent error: <n>" with the text, and signals the stop
// event, which ends the service. Non-zero when the event was signalled.
int svc_report_error(const char* text);
