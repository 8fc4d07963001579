// The agent protocol's framing on one endpoint: the send and receive of
// whole messages, whose bytes the codec in agent/wire/message.h writes and
// reads.
#pragma once

#include <cstdint>
#include <span>

#include "agent/wire/endpoint.h"
#include "agent/wire/message.h"

// Sends the bytes of one encoded message, counting them. > 0 after a
// complete send; -1 on bytes that are no sound message, or a failed wait;
// -2 after a send error. A message that cannot go out whole within the packet
// time-out of the first wait for the peer to read fails as a failed wait.
int wire_send(wire_endpoint& e, std::span<const uint8_t> message);
// Receives one message into buf and decodes its header into out (out.body
// lies in buf). The first receive takes whatever has arrived, up to
// buf.size(); bytes past the message are kept for the next receive. The
// header's length must lie in [20, buf.size()] or the receive fails without
// reading on (the connection is then out of step). The message's first byte
// is waited for up to seconds (< 0: the packet time-out), and the rest must
// follow within as long again. The message's length, or -1.
int wire_recv(wire_endpoint& e, std::span<uint8_t> buf, message_in& out, int seconds);
