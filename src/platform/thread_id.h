// The calling thread's identifier (GetCurrentThreadId): the kernel's thread
// id, which, unlike a pthread handle, is not handed to a new thread the moment
// the old one has ended.
#pragma once

#include <cstdint>

namespace plat {

uint32_t current_thread_id() noexcept;

}  // namespace plat
