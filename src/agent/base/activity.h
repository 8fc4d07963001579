// When the connection a thread serves last moved bytes (in or out, on its own
// socket or on a stream it reads for a request): a stop tells the connections
// at work from the silent ones by it.
#pragma once

#include <atomic>
#include <cstdint>

// A steady clock in milliseconds.
int64_t activity_clock_ms();
// The note of the calling thread's connection (nullptr: none from here on).
void activity_bind(std::atomic<int64_t>* note);
// Now, into the calling thread's note (nothing when it has none).
void activity_note();
