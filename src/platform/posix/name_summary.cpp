/*
 * Hashes each name with a per-process key after ASCII lower-casing, collects hash and
 * listing-position pairs as the folder is read, sorts them once in seal, and then matches finds
 * the run of equal hashes by binary search.
 */
#include "platform/posix/name_summary.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/ascii.h"

namespace plat::detail {

namespace {

uint64_t process_key() {
    uint64_t key = 0;
    // Fails when the random pool is not ready yet (GRND_NONBLOCK); the key then comes from the
    // clock and the process id.
    if (::getrandom(&key, sizeof key, GRND_NONBLOCK) != sizeof key) {
        struct timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        key = (uint64_t(ts.tv_nsec) * 0x9e3779b97f4a7c15ull) ^ (uint64_t(::getpid()) << 32) ^ uint64_t(ts.tv_sec);
    }
    return key;
}

}  // namespace

uint64_t NameSummary::hash(std::string_view name) {
    // Computed once, on the first hash in the process, so names added and names looked up are
    // hashed alike.
    static const uint64_t key = process_key();
    // FNV-1a over the folded bytes from a secret start, then a finalizer
    // that spreads every bit over the whole word.
    uint64_t h = 0xcbf29ce484222325ull ^ key;
    for (char c : name) {
        h ^= static_cast<unsigned char>(ascii_lower(c));
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

void NameSummary::seal() {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.hash < b.hash || (a.hash == b.hash && a.at < b.at); });
    entries_.shrink_to_fit();
}

// Correct only after seal: lower_bound needs entries sorted by hash.
std::span<const NameSummary::Entry> NameSummary::matches(uint64_t h) const {
    auto first = std::lower_bound(entries_.begin(), entries_.end(), h,
                                  [](const Entry& e, uint64_t v) { return e.hash < v; });
    auto last = first;
    while (last != entries_.end() && last->hash == h) ++last;
    return {first, last};
}

}  // namespace plat::detail
