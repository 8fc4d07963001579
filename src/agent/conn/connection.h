// One connection of the agent protocol: its wire endpoint, its peer, the
// block sizes agreed in the hello and the send group it belongs to. The
// connection registry makes, keeps and releases the records.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "agent/wire/endpoint.h"
#include "toollib/toollib.h"

// Protocol version of this agent, and the lowest peer version taken without a
// warning.
inline constexpr uint32_t PROTOCOL_VERSION_MAJOR = 4;
inline constexpr uint32_t PROTOCOL_VERSION_MINOR = 9;
inline constexpr uint32_t PEER_VERSION_MIN_MAJOR = 2;
inline constexpr uint32_t PEER_VERSION_MIN_MINOR = 2;

// Block sizes a peer may make us adopt; anything else is refused.
inline constexpr int32_t BLOCK_SIZE_MIN = 64;
inline constexpr int32_t BLOCK_SIZE_MAX = 65536;

struct connection_record {
    wire_endpoint wire;
    int32_t use_count = 0;
    int32_t send_block = 0;
    int32_t recv_block = 0;
    uint32_t peer_host_type = 0;
    uint32_t peer_version_major = 0;
    uint32_t peer_version_minor = 0;
    std::string peer_name;
    // The peer's IPv4 address as the accept reported it (nullopt for a
    // record the accept did not make): the allowed-peer check then needs no
    // look-up of its own.
    std::optional<uint32_t> accepted_peer;
    // The next member of the send group: a message sent on the first goes to
    // every member, and one is received from each.
    connection_record* next_in_group = nullptr;
    // The thread that made the record: at exit, the tick thread's address
    // update is told from the connection threads by it.
    std::thread::id opened_by = std::this_thread::get_id();
    // True while the connection's thread serves a request (from the request
    // received to the handler's return): what a stop tells the operator it
    // waits for.
    std::atomic<bool> in_request{false};
    // True once the connection counts among the agent's active ones (its
    // hello was answered): a stop waits only for those.
    std::atomic<bool> active{false};
    // The record's memory counts in the agent's total (request 21).
    counted_charge charge{sizeof(connection_record)};
};

// The time limit of a connect: {seconds, microseconds}.
struct connect_limit {
    long seconds = 5;
    long micros = 0;
};

int sock_peer_version_ok(uint32_t major, uint32_t minor);

// Closing routines of a released record's socket: with a lingering close
// (unsent data goes out first, up to 5 seconds) or without.
int sock_close_linger(int socket);
int sock_close_nolinger(int socket);
int sock_set_linger(int socket);
