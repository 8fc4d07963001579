// Global memory handles: blocks named by a number, so that a block can travel
// in a window message from one window to another (the DDE execute carries its
// command text this way). A block is reached through lock and released by
// free; whoever receives the handle in a message owns it by the message's rules.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

using HGLOBAL = uint32_t;

inline constexpr unsigned GMEM_FIXED = 0x0000;
inline constexpr unsigned GMEM_MOVEABLE = 0x0002;
inline constexpr unsigned GMEM_ZEROINIT = 0x0040;
inline constexpr unsigned GMEM_DDESHARE = 0x2000;

// A new block of size bytes (zero-filled with GMEM_ZEROINIT); 0 with the last
// error 12 when there is no memory (or size is 0).
HGLOBAL global_alloc(unsigned flags, std::size_t size);
// The block's bytes, and one more lock; nullptr (last error 6) for an unknown
// handle.
void* global_lock(HGLOBAL handle);
// Drops one lock; false when the block was not locked.
bool global_unlock(HGLOBAL handle);
// The block's size; 0 for an unknown handle.
std::size_t global_size(HGLOBAL handle);
// Releases the block. Returns 0 (as Win32 does) on success, the handle itself
// (last error 6) when it is unknown.
HGLOBAL global_free(HGLOBAL handle);

}  // namespace plat
