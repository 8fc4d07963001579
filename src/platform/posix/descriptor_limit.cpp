#include "platform/descriptor_limit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace plat {

namespace {

constexpr std::size_t kUnlimited = std::size_t(1) << 20;

// The soft limit the process started with, once raised (stored before the
// flag is set, read after it is seen).
rlim_t g_started_soft = 0;
std::atomic<bool> g_raised{false};

// The most descriptors a process may have where the hard limit says
// unlimited: the kernel refuses an unlimited soft limit beyond it.
rlim_t kernel_most() {
    unsigned long most = 1048576;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
        if (std::fscanf(f, "%lu", &most) != 1) most = 1048576;
        std::fclose(f);
    }
    return rlim_t(most);
}

}  // namespace

std::size_t raise_descriptor_limit() {
    struct rlimit now {};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != RLIM_INFINITY && now.rlim_cur < now.rlim_max) {
        struct rlimit want = now;
        want.rlim_cur = now.rlim_max;
        bool raised = ::setrlimit(RLIMIT_NOFILE, &want) == 0;
        if (!raised && now.rlim_max == RLIM_INFINITY) {
            want.rlim_cur = std::max(now.rlim_cur, kernel_most());
            raised = ::setrlimit(RLIMIT_NOFILE, &want) == 0;
        }
        if (raised && !g_raised.load(std::memory_order_acquire)) {
            g_started_soft = now.rlim_cur;
            g_raised.store(true, std::memory_order_release);
        }
    }
    return descriptor_limit();
}

std::size_t descriptor_limit() {
    struct rlimit r {};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    return r.rlim_cur == RLIM_INFINITY ? kUnlimited : std::size_t(r.rlim_cur);
}

std::optional<struct rlimit> child_descriptor_limit() {
    if (!g_raised.load(std::memory_order_acquire)) return std::nullopt;
    struct rlimit now {};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return std::nullopt;
    struct rlimit child = now;
    child.rlim_cur = std::min(g_started_soft, now.rlim_max);
    if (now.rlim_cur != RLIM_INFINITY && child.rlim_cur >= now.rlim_cur) return std::nullopt;
    return child;
}

}  // namespace plat
