// The agent's configuration: the record filled from "kveagent.cfg", its
// defaults, and single-key reads and writes of the file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

struct config_record {
    int32_t RPCTimeout = 60;
    int32_t UpdateIPTries = 3;
    int32_t UpdateIPInterval = 1440;  // minutes, at least 5
    uint8_t AbortOnInitWhenError = 0;
    uint8_t UpdateIPAtBootup = 0;
    uint8_t PeriodicMessagingAccess = 0;
    uint8_t AutoUpdateIP = 0;
    uint8_t updated_once = 0;
    uint8_t AlwaysUpdate = 0;
    // Text fields keep at most 99 characters.
    std::string DefaultServer = "<UNKNOWN>";
    std::string CurrentWorkingDir;
    std::string cfg_path;       // "c:\etc\kveagent.cfg"
    std::string catalogue_dir;  // copy of the message-catalogue directory
    std::string section;        // "TCPIPAGENT"
    std::string id_path;        // "c:\kveid.tag"
    std::string ClientObjectID;
    std::string ClientName = "<UNKNOWN>";
    std::string SynchronizationMode;
    std::string CMDRemoteExec;
    std::string CMDRemoteArgs;
    std::string CMDRemoteHost;
    uint8_t DebugMode = 0;
    uint8_t DebugLevel = 0;
    std::atomic<int32_t> received_bytes{0};  // progress meter
    std::atomic<int32_t> expected_bytes{0};  // 0 = no transfer under way
    int32_t RPCCommPacketTimeout = 600;      // seconds
    int32_t BDTCommPacketTimeout = 600;      // seconds
    std::array<std::string, 100> AllowedPeer;  // kept whole; empty = empty slot
};

// The process's configuration record (exists while agent_state exists).
config_record* config_get();

// Puts the defaults into the record; -1 when there is no record.
int init_config_defaults();
int misc_cfg_paths(config_record* cfg);
int misc_read_config(config_record* cfg);

// Reads one key (references expanded): 0 and the value, or -1 and "".
int cfg_get_key(const std::string& path, const std::string& section, const std::string& key, std::string& out);
// Writes one key back into an existing file (never creates it); false when
// the file could not be loaded or written. Serialised process-wide.
bool cfg_set_key(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value);

// Writes several keys of one section in one replacement of the file: either
// all of them reach it or none does.
bool cfg_set_keys(const std::string& path, const std::string& section,
                  std::initializer_list<std::pair<std::string, std::string>> keys);

// Held by cfg_get_key, cfg_set_key and the configuration reader. Any other
// load-modify-write of the agent's file holds it too, so that threads writing
// keys at the same time never lose each other's change. Recursive: a holder
// may call cfg_get_key / cfg_set_key.
std::recursive_mutex& cfg_file_mutex();

// The first label of a host's official name (what "@h" in ClientName stands
// for), or nullopt when the name does not resolve to an IPv4 address.
std::optional<std::string> misc_host_client_name(const std::string& host);
