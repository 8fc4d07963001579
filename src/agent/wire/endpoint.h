// One end of an agent-protocol stream as the framing sees it: the socket, the
// traffic counters, whether the last message received has been answered, the
// last socket error and the bytes read ahead. The connection above it adds
// the peer and the block sizes, and tells the framing through hooks what it
// cannot know itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "agent/wire/counters.h"

struct wire_hooks {
    // Seconds a wait for the peer may last (null: 600). Read at every wait,
    // so that a changed setting holds at once.
    int (*packet_timeout)() = nullptr;
    // The progress meter's count of received bytes (null: nothing counts).
    void (*count_received)(int32_t bytes) = nullptr;
};

struct wire_endpoint {
    int32_t socket = -1;
    transfer_counters counters;  // reset before each request
    // 1 once a reply answered the last message received.
    int32_t replied = 0;
    // The Windows Sockets number of the last failure.
    int32_t last_error = 0;
    const wire_hooks* hooks = nullptr;
    // A blocking socket: a receive waits in the kernel, bounded by the
    // socket's receive time-out (recv_limit seconds once set; -1 not yet).
    // Otherwise every wait is a poll.
    bool blocking = false;
    int64_t recv_limit = -1;
    // Bytes received past the end of the last message (a peer that sends
    // its next message before the answer to the last one): the start of the
    // next message, taken before the socket is read again.
    std::vector<uint8_t> ahead;
    // Set, before its socket is shut down, when the agent cuts the connection
    // itself (a stop): what fails on it from then on is no fault of the
    // peer's and is not logged, last_error 0; the stop says once how many it
    // cut.
    std::atomic<bool> cut{false};
};
