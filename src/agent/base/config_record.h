// The agent's configuration record, with its defaults, and the progress
// meter's counters that live in it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// A count that threads change at once, and that a reset of the record sets
// like any other field.
class shared_count : public std::atomic<int32_t> {
public:
    shared_count(int32_t v = 0) : std::atomic<int32_t>(v) {}
    shared_count(const shared_count& o) : std::atomic<int32_t>(o.load()) {}
    shared_count& operator=(const shared_count& o) {
        store(o.load());
        return *this;
    }
    using std::atomic<int32_t>::operator=;
};

// Every field holds its default as constructed.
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
    shared_count received_bytes{0};  // progress meter
    shared_count expected_bytes{0};  // 0 = no transfer under way
    int32_t RPCCommPacketTimeout = 600;      // seconds
    int32_t BDTCommPacketTimeout = 600;      // seconds
    std::array<std::string, 100> AllowedPeer;  // kept whole; empty = empty slot
    // The lines that speak of peers but are no entry read (a key that misses
    // the AllowedPeerNN form, a misspelt section, a line without '=', an
    // entry left empty, an entry glued into another line's value), as the
    // warnings name them: with no AllowedPeer entry read, any of them makes
    // the agent admit no peer, since the administrator meant to name some.
    std::vector<std::string> AllowedPeerUnread;
};

// The process's configuration record: made with the agent's state record,
// and gone with it.
config_record* config_get();
