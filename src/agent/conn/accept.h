// The accepting side of the agent protocol: the accept and the hello half
// of it (the allowed-peer check is allowed_peers.h).
#pragma once

#include <functional>
#include <string>

#include "agent/conn/allowed_peers.h"
#include "agent/conn/connection.h"

// How the hello is answered: with the configured client name, to allowed
// peers only (every accept of the agent's own loop); or, for the polled
// accept, with this host's own name and without the allowed-peer check.
enum class hello_answer { client_name_allowed_peers, host_name_any_peer };

// The accepted socket is blocking.
int sock_accept_raw(int listen_socket, std::string& peer_address);
// Waits for a peer, accepts it and makes its record. With hello true, also
// receives and answers the hello (sock_accept_hello); otherwise the caller does
// that on the connection's own thread. 1 with the record, 0 on stop, -1 when
// the peer failed or was refused (the record is then released). A hello
// answered here, on the accepting thread, never waits for a round of
// look-ups (round_wait::never).
int sock_accept(std::string& peer_name, connection_record** out, int refuse, bool hello = true);
// The hello half of an accept: receive the peer's hello, answer it as asked.
// 1 allowed and answered; -1 failed or refused (the record is released).
// admitted, when given, runs once the peer is allowed, before the answer
// goes out: whatever the peer may rely on after the answer is in place.
// wait: whether the allowed-peer check may wait for a round of look-ups.
int sock_accept_hello(connection_record* c, std::string& peer_name, int refuse,
                      hello_answer answer = hello_answer::client_name_allowed_peers,
                      const std::function<void()>& admitted = {}, round_wait wait = round_wait::bounded);
int sock_accept_polled(std::string& peer_name, connection_record** out, int refuse);
