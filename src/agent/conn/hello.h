// What either side of a hello says of itself: its name, and block sizes
// taken from its socket's buffers.
#pragma once

#include <cstdint>
#include <string>

// The configuration's ClientName ("<UNKNOWN>" without a configuration).
std::string hello_own_name();
// The socket's send and receive buffer sizes, each held to 512..2048; false
// (logged as 537) when they cannot be read.
bool hello_buffer_sizes(int socket, int32_t& send, int32_t& receive);
