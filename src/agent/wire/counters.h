// The traffic counters at the head of a connection's transfer state, reset
// before each request and logged by the transfer statistics.
#pragma once

#include <cstdint>

struct transfer_counters {
    int32_t data_bytes_received = 0;  // payload bytes of received data blocks
    int32_t data_bytes_sent = 0;      // payload bytes of sent data blocks
    int32_t bytes_received = 0;       // all message bytes received
    int32_t bytes_sent = 0;           // all message bytes sent
    int32_t file_bytes_read = 0;      // bytes read from the file being sent
    int32_t file_bytes_written = 0;   // bytes written to the file or archive members received
    int32_t messages_sent = 0;
    int32_t messages_received = 0;
};

// The counters are 32 bits and wrap on transfers past 2 GiB (never signed
// overflow).
inline void add_count(int32_t& counter, uint64_t n) { counter = int32_t(uint32_t(counter) + uint32_t(n)); }
