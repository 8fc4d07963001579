// Blank-separated name lists (the answer to a directory listing): the names
// joined by single blanks and sent as data blocks, each text ending with its
// NUL; the receiver acknowledges every block but the last.
#pragma once

#include "agent/base/strvec.h"
#include "agent/conn/connection.h"

// Sends the names (none, or a null vector, sends an empty list). A name that
// does not fit one block's payload with its blank and NUL is skipped and
// logged. 0, or -1 when the connection failed.
int cmd_send_name_list(connection_record* c, const strvec* names);

// Receives a list and appends its blank-separated words to names, which is
// changed only on success. -1 on a broken stream, a refusal (last error =
// the sender's error), or a list beyond NAME_LIST_MAX_BYTES.
int cmd_recv_name_list(connection_record* c, strvec& names);

// The most text one list may carry; more is taken for a hostile peer.
inline constexpr std::size_t NAME_LIST_MAX_BYTES = std::size_t(64) << 20;
