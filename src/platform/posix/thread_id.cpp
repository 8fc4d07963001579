/*
 * Gives the kernel's id of the calling thread, cut to 32 bits.
 */
#include "platform/thread_id.h"

#include <unistd.h>

namespace plat {

uint32_t current_thread_id() noexcept { return uint32_t(gettid()); }

}  // namespace plat
