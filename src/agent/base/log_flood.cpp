#include "agent/base/log_flood.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace {

using clock_type = std::chrono::steady_clock;

thread_local int t_depth = 0;

// Kinds of lines are few (message numbers, texts without their numbers);
// past this many, the rest share one kind.
constexpr std::size_t kKinds = 64;
// Each kind may write a few lines at once (a handful of refused hellos in a
// row are each told of), then one a second.
constexpr double kBurst = 3;

struct kind {
    clock_type::time_point since{};
    double allowance = kBurst;
    uint64_t held = 0;
};

std::mutex g_mutex;
std::map<std::string, kind, std::less<>> g_kinds;

std::string with_separators(uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

}  // namespace

log_flood_scope::log_flood_scope(bool held) : held_(held) {
    if (held_) ++t_depth;
}

log_flood_scope::~log_flood_scope() { end(); }

void log_flood_scope::end() {
    if (held_) --t_depth;
    held_ = false;
}

bool log_flood_held() { return t_depth > 0; }

bool log_flood_pass(std::string_view key, std::string& suffix) {
    const auto now = clock_type::now();
    std::lock_guard lock(g_mutex);
    auto it = g_kinds.find(key);
    if (it == g_kinds.end())
        it = g_kinds.emplace(g_kinds.size() < kKinds ? std::string(key) : std::string(), kind{now}).first;
    kind& k = it->second;
    k.allowance = std::min(kBurst, k.allowance + std::chrono::duration<double>(now - k.since).count());
    k.since = now;
    if (k.allowance < 1) {
        ++k.held;
        return false;
    }
    k.allowance -= 1;
    suffix = k.held ? log_flood_more(k.held) : std::string();
    k.held = 0;
    return true;
}

std::string log_flood_more(uint64_t n) { return " ... and " + with_separators(n) + " more from hosts no entry admits"; }
