// What the request handlers share: how they answer, and how they name
// their texts in the log. Each handler answers on its own connection, either
// with a reply (whose error is the thread's last error at that moment, so
// the order of logging and setting it matters) or by echoing the request
// with its answer filled in.
#pragma once

#include <string_view>

#include "agent/base/log.h"
#include "agent/conn/messages.h"

inline constexpr int MSG_EMPTY = 770;  // an empty text in a log line

// A text as the first or second literal of a log line.
inline int lit0(std::string_view text) { return log_literal(text, 256); }
inline int lit1(std::string_view text) { return log_literal(text, 257); }

// Sends the answer built from a request. 0 or -1.
inline int echo(connection_record* c, const request_record& answer) { return sock_send_request(c, answer) < 0 ? -1 : 0; }
