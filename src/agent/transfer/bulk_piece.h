// Bulk pieces on an agent connection: a byte string of any length (zero
// included) sent as a run of data blocks, each answered before the next goes
// out. Every block carries the piece's total in its `error` word and its
// sequence number (0, 1, ...) in `value`; the answer to block n is a reply
// with ok 1 and value n + 1. The block after which nothing is left has code
// 11, every other code 10; an empty piece is one code-11 block with total 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/conn/connection.h"

// The largest piece bdtsend_get takes by default.
inline constexpr uint32_t BDTSEND_PIECE_MAX = 256u << 20;

// Sends one piece. The last answer's receive result (> 0) on success; -1
// when a send or receive failed (the connection is then shut), an answer
// was refused (ok 0) or acknowledged another block than the one sent.
int bdtsend_put(connection_record* c, std::string_view data);

// Receives one piece into data (replacing what it held). Only data blocks
// in sequence are taken, with a total of at most cap that stays the same in
// every block and payloads within what remains of it; the buffer grows as
// the bytes arrive, never by the announced total alone. 0 on success. -1:
//   - a block that breaks these rules, or a last block before the total
//     arrived, is answered once with a failure reply (ok 0);
//   - a block with ok 0 (the sender gave up) is not answered;
//   - a failed receive or answer shuts the connection, which is out of step.
// errno tells which: EINVAL refused, ECANCELED given up, else the socket's.
int bdtsend_get(connection_record* c, std::string& data, uint32_t cap = BDTSEND_PIECE_MAX);

// Shuts both directions of a connection whose stream is out of step, leaving
// errno as saved (EIO when none).
void bdtsend_drop(connection_record* c, int saved_errno);
