/*
 * Lets tests inject failures at named points. A hook installed by set_fault_hook returns an error
 * code for a point and a path; a nonzero code becomes the last error and makes the caller fail.
 * The atomic flag skips the hook when none is set.
 */
#include "platform/fault.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

#include "platform/error.h"

namespace plat {

namespace {

std::atomic<bool> g_armed{false};
FaultHook& hook() {
    static FaultHook h;
    return h;
}

}  // namespace

void set_fault_hook(FaultHook h) {
    hook() = std::move(h);
    // Stored after the hook with release order, so a reader that sees true also sees the new hook.
    g_armed.store(bool(hook()), std::memory_order_release);
}

bool fault_injected(FaultPoint point, std::string_view path) {
    if (!g_armed.load(std::memory_order_acquire)) return false;
    uint32_t code = hook()(point, path);
    if (code == 0) return false;
    set_last_error(code);
    return true;
}

bool fault_injected_fd(FaultPoint point, int fd) {
    if (!g_armed.load(std::memory_order_acquire)) return false;
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return fault_injected(point, std::string_view(buf, n > 0 ? std::size_t(n) : 0));
}

}  // namespace plat
