// One connection of the agent protocol: the record and its transfer state,
// creation and release, the hello exchange on both sides, the allowed-peer
// check and the goodbye of the connecting side.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "agent/compress_decode.h"
#include "agent/protocol.h"
#include "agent/tar_extract.h"
#include "agent/transfer_counters.h"

// Protocol version of this agent, and the lowest peer version taken without a
// warning.
inline constexpr uint32_t PROTOCOL_VERSION_MAJOR = 4;
inline constexpr uint32_t PROTOCOL_VERSION_MINOR = 9;
inline constexpr uint32_t PEER_VERSION_MIN_MAJOR = 2;
inline constexpr uint32_t PEER_VERSION_MIN_MINOR = 2;

// Block sizes a peer may make us adopt; anything else is refused.
inline constexpr int32_t BLOCK_SIZE_MIN = 64;
inline constexpr int32_t BLOCK_SIZE_MAX = 65536;

struct transfer_context {
    transfer_counters counters;
    tar_state tar;  // tar extraction of received archives
    lzw_state lzw;  // compress(1) decoder
    // 1 once a reply answered the last message received.
    int32_t replied = 0;
};

struct connection_record {
    int32_t socket = -1;
    int32_t use_count = 0;
    int32_t send_block = 0;
    int32_t recv_block = 0;
    uint32_t peer_host_type = 0;
    uint32_t peer_version_major = 0;
    uint32_t peer_version_minor = 0;
    std::string peer_name;
    transfer_context xfer;
    int32_t last_socket_error = 0;
    connection_record* next_in_group = nullptr;
    connection_record* next_in_list = nullptr;
    // The thread that made the record: at exit, the tick thread's address
    // update is told from the connection threads by it.
    std::thread::id opened_by = std::this_thread::get_id();
};

// The time limit of a connect: {seconds, microseconds}.
struct connect_limit {
    long seconds = 5;
    long micros = 0;
};

int sock_peer_version_ok(uint32_t major, uint32_t minor);

// socket < 0: none; 0: a new TCP socket; otherwise that socket. The record is
// zeroed, the socket made non-blocking and the record put on the agent's list.
connection_record* sock_new_conn(int socket);
using sock_close_routine = int (*)(int);
void sock_free_conn(connection_record* c, sock_close_routine close_routine);
void sock_release(connection_record* c);
void sock_release_nolinger(connection_record* c);
int sock_close_linger(int socket);
int sock_close_nolinger(int socket);
int sock_set_linger(int socket);

// Connecting side. The port is the caller's (normally agent_state's port); a
// redirect answer gives back its port and none.
connection_record* sock_connect(const std::string& host, connect_limit& limit, int& redirect_port, int port);
// The same with the name the hello carries given (sock_connect sends the
// configuration's ClientName).
connection_record* sock_connect_named(const std::string& host, connect_limit& limit, int& redirect_port, int port,
                                      const std::string& client_name);
connection_record* sock_connect_redirect(const std::string& host, connect_limit& limit);
// The same at a port of the caller's choosing (the state's port stays as it is).
connection_record* sock_connect_redirect(const std::string& host, connect_limit& limit, int port);
connection_record* sock_connect_group(const char* const* hosts, connect_limit& limit);
int sock_close(connection_record* c, int stop);

// Accepting side.
int sock_accept_raw(int listen_socket, std::string& peer_address);
// Waits for a peer, accepts it and makes its record. With hello true, also
// receives and answers the hello (sock_accept_hello); otherwise the caller does
// that on the connection's own thread. 1 with the record, 0 on stop, -1 when
// the peer failed or was refused (the record is then released).
int sock_accept(std::string& peer_name, connection_record** out, int refuse, bool hello = true);
// The hello half of an accept: receive the peer's hello, answer it, check the
// allowed peers. 1 allowed and answered; -1 failed or refused (the record is
// released).
int sock_accept_hello(connection_record* c, std::string& peer_name, int refuse, bool own_host_name = false);
// The peer's host name by reverse look-up ("<<unknown>>" and message 542 when
// it has none).
void sock_peer_host_name(connection_record* c, std::string& peer_name);
int sock_accept_polled(std::string& peer_name, connection_record** out, int refuse);
int secure_peer_allowed(connection_record* c);
// True when at least one AllowedPeer entry is set.
bool secure_peer_any_configured();
