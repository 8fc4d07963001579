// The agent's single process-wide record and its flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct config_record;      // the agent's configuration (config.h)

inline constexpr uint32_t AS_STOP = 0x10000;
inline constexpr uint32_t AS_SHUTDOWN = 0x20000;
inline constexpr uint32_t AS_REBOOT = 0x40000;
inline constexpr uint32_t AS_SERVICE = 0x80000;
inline constexpr uint32_t AS_RECOVER = 0x800000;
inline constexpr uint32_t AS_LOG_NOEOL = 0x40000000;

struct agent_state {
    std::atomic<int32_t> tcp_port{6543};
    std::atomic<int32_t> allocated_bytes{0};  // the agent's counted-allocation total
    int32_t init_nesting = 0;                 // 1 while agent_init's work is in force
    std::atomic<uint32_t> flags{0};           // AS_* bits; change with fetch_or / fetch_and
    std::atomic<int32_t> active_connections{0};
    int32_t host_type = 4;
    std::vector<std::string> dir_stack;  // saved working directories
    std::string temp_dir;                // set by agent_init
    std::string nls_path;                // message-catalogue directory
    // The connection lock's file as the system names it, resolved by the
    // first connection of the run ("" until then); guarded by the request
    // loop's connection count lock.
    std::string connect_lock;
    // Readable once AS_STOP is set: the accept loop waits on it beside the
    // listening socket (-1 when it could not be made).
    int stop_wake = -1;
    // A stop asked from outside the connections while a stop was already
    // under way: the connections still active are cut at once, not waited
    // for.
    std::atomic<bool> cut_now{false};
    // A stop was asked for, by a peer's request (13, 33) or from outside.
    std::atomic<bool> stop_asked{false};

    bool has(uint32_t flag) const { return (flags.load() & flag) != 0; }
    // Setting AS_STOP signals stop_wake.
    void set(uint32_t flag);
    void clear(uint32_t flag) { flags.fetch_and(~flag); }
};

// Creates the record (and the config_record beside it) once; later calls
// return the same record. nullptr when memory runs out.
agent_state* agent_state_create();
agent_state* agent_state_get();
void agent_state_destroy();
// A stop asked from outside the connections (a signal to the console agent):
// sets AS_STOP on the record, or on the next one made when there is none
// yet. One asked while a stop is under way already (a second signal, or a
// signal after a peer's stop request) also sets cut_now: true then. tell
// gets which, before anything else can see the stop (so that what it logs
// comes first); the record logs nothing itself. Safe beside
// agent_state_destroy.
bool agent_request_stop(void (*tell)(bool cut) = nullptr);
// A stop asked by a peer's request (13 or 33), which the caller then carries
// out as the request says. One asked while an asked stop is under way (a
// second request, or one after a signal) cuts the connections still active
// at once, as a second signal does: true then, and tell gets the request's
// code before anything else can see the cut (so that what it logs comes
// first). A stop that a package's restart began is no asked one: the
// server's goodbye-and-stop after it cuts nobody.
bool agent_peer_stop_cuts(agent_state* s, int32_t code, void (*tell)(int32_t code));
