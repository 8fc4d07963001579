// Messages on a connection: the framing's waits, sends and receives applied
// to the connection and every member of its send group, and the reply that
// answers a request.
#pragma once

#include <cstdint>
#include <span>

#include "agent/conn/connection.h"
#include "agent/wire/message.h"

int sock_wait_writable(connection_record* c, int loop);
int sock_wait_readable(connection_record* c, int loop);
int sock_wait_readable_timed(connection_record* c, int loop, int seconds);
int sock_wait_accept(connection_record* c, int loop);

// Sends one encoded message (its wire bytes, as the codec wrote them) to every
// member of the send group. > 0 after a complete send; -1 on a message whose
// header does not describe it, or a failed wait; -1 after a send error on
// the last member.
int sock_send_msg(connection_record* c, std::span<const uint8_t> wire);
int sock_send_request(connection_record* c, const request_record& r);
// Receives one message per member into buf and decodes its header into out
// (out.body lies in buf). The header's length must lie in [20, buf.size()]
// or the receive fails before any body byte is read. Data blocks come back
// with header.length = payload length. Returns the bytes read for the last
// member, -1 on failure.
int sock_recv_msg(connection_record* c, std::span<uint8_t> buf, message_in& out);
int sock_recv_msg_timed(connection_record* c, std::span<uint8_t> buf, message_in& out, int seconds);
// Receives a request-sized message and decodes it into r (a failed receive
// leaves r blank). Returns what sock_recv_msg returned.
int sock_recv_request(connection_record* c, request_record& r);
// The reply (ok, value, and the thread's last error): one per message
// received; a second is refused and logged. 0 when nothing was sent.
int sock_reply(connection_record* c, int ok, int value);
// The answer to a request this agent does not serve: a refusal with error 22.
int32_t sock_refuse_unknown(connection_record* c);
