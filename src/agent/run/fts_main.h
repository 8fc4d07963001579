// The agent's main routine: options, start-up, flag files, the accept loop
// and the exit path, shared by the console program and the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// 1 (default): one thread per connection; option -s sets it to 0.
extern int fts_threaded;
// Connections from hosts that no AllowedPeer entry admits that may wait for
// their hello at once, each on a thread of its own; one beyond them is closed
// at once, unanswered. A greeted peer no longer counts.
inline constexpr int FTS_HELLO_WAITS_MAX = 64;
// The same for connections from addresses an entry may admit (every address
// when no entry is set): a server starting hundreds of installs at once is
// never turned away by hosts it does not know.
inline constexpr int FTS_ADMITTED_HELLO_WAITS_MAX = 1024;
// True once start-up is done and the accept loop runs: a start-up failure and
// a run that ended (after -s and request 13) both return 1, and the service
// host must tell them apart.
extern std::atomic<bool> fts_serving;

// Called once a run, on the thread of fts_main, when the port listens and the
// start-up steps that need no peer are done (configuration, machine
// identifier): a start that fails at the catalogues, the TEMP directory, the
// port or the configuration never calls it. The steps that wait on a server
// (the start-up address update, the remote command) come after it, as their
// waits are bounded only by the server's time-outs. The service host reports
// the service running from it; agentrun sets none.
void fts_set_ready_hook(void (*hook)());

struct host_type_entry {
    const char* name;
    int32_t value;
};
// Ends with a row without a name.
extern const host_type_entry host_type_table[];

int fts_main(int argc, char** argv);
// 0 when every option was good, else minus the number of bad options (the
// usage text already written). Each out-parameter is written only when its
// option is given.
int fts_parse_options(int argc, char** argv, std::string* log_path, int* port, std::string* x_value);
void fts_usage(const char* program);
// Puts every line of "\etc\kveagent.cfg" that holds "CurrentBaseDir" and a
// '=' into the environment as NAME=VALUE (line end stripped).
void fts_read_base_dir();
