// The agent's configuration record, with its defaults, and the progress
// meter's counters that live in it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A number or flag that threads change and read at once, and that a reset
// of the record sets like any other field.
template <class T>
class shared_atomic : public std::atomic<T> {
public:
    shared_atomic(T v = T{}) : std::atomic<T>(v) {}
    shared_atomic(const shared_atomic& o) : std::atomic<T>(o.load()) {}
    shared_atomic& operator=(const shared_atomic& o) {
        this->store(o.load());
        return *this;
    }
    using std::atomic<T>::operator=;
};
using shared_count = shared_atomic<int32_t>;

// A text that a running agent replaces while other threads read it. It is
// never reached but through get and set, which hold its lock: a reader takes
// a copy, and a writer replaces the whole text, so no thread ever reads it
// while another writes it. A reset of the record sets it like any other
// field.
class shared_text {
public:
    shared_text() = default;
    shared_text(std::string v) : value_(std::move(v)) {}
    shared_text(const shared_text& o) : value_(o.get()) {}
    shared_text& operator=(const shared_text& o) {
        if (this != &o) set(o.get());
        return *this;
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // The old text is freed after the lock is let go.
    void set(std::string v) {
        std::lock_guard lock(mutex_);
        value_.swap(v);
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
};

// Every field holds its default as constructed. The record is filled at
// start, before any other thread runs; the fields that change after that
// (request 36's identifier, the tick thread's flag, the progress counters)
// are shared_* fields, safe to read and change from any thread.
struct config_record {
    int32_t RPCTimeout = 60;
    int32_t UpdateIPTries = 3;
    int32_t UpdateIPInterval = 1440;  // minutes, at least 5
    uint8_t AbortOnInitWhenError = 0;
    uint8_t UpdateIPAtBootup = 0;
    uint8_t PeriodicMessagingAccess = 0;
    uint8_t AutoUpdateIP = 0;
    shared_atomic<uint8_t> updated_once{0};  // the tick thread's: a periodic update succeeded
    uint8_t AlwaysUpdate = 0;
    // Text fields keep at most 99 characters.
    std::string DefaultServer = "<UNKNOWN>";
    std::string CurrentWorkingDir;
    std::string cfg_path;       // "c:\etc\kveagent.cfg"
    std::string catalogue_dir;  // copy of the message-catalogue directory
    std::string section;        // "TCPIPAGENT"
    std::string id_path;        // "c:\kveid.tag"
    shared_text ClientObjectID;  // request 36 replaces it while the agent runs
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
