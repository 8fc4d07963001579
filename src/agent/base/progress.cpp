/*
 * Keeps the progress meter's expected and received byte counts in the shared config_record, doing
 * nothing while that record does not exist, and a process-wide flag for a finished transfer.
 */
#include "agent/base/progress.h"

#include <atomic>
#include <climits>

#include "agent/base/config_record.h"

namespace {
std::atomic<bool> g_transfer_complete{false};
}  // namespace

void misc_add_received(int32_t bytes) {
    config_record* cfg = config_get();
    if (!cfg || bytes <= 0) return;
    // A negative count stops counting; a full one stays full.
    int32_t v = cfg->received_bytes.load(std::memory_order_relaxed);
    // A failed exchange reloads v, so the loop retries with the current count and stops if another
    // thread made it negative; INT32_MAX - 5 plus 10 stays at INT32_MAX.
    while (v >= 0) {
        int32_t next = int64_t(v) + bytes > INT32_MAX ? INT32_MAX : v + bytes;
        if (cfg->received_bytes.compare_exchange_weak(v, next, std::memory_order_relaxed)) return;
    }
}

void misc_set_expected(int32_t size, int compressed) {
    config_record* cfg = config_get();
    if (!cfg) return;
    g_transfer_complete = false;
    cfg->received_bytes = 0;
    // A compressed package arrives in fewer bytes than its size says.
    cfg->expected_bytes = compressed ? int32_t(double(size) / 1.8) : size;
}

void misc_transfer_done() { g_transfer_complete = true; }

void misc_reset_received() {
    if (config_record* cfg = config_get()) cfg->received_bytes = 0;
}

void misc_reset_expected() {
    if (config_record* cfg = config_get()) cfg->expected_bytes = 0;
}

bool misc_transfer_complete() { return g_transfer_complete; }

void misc_clear_transfer_complete() { g_transfer_complete = false; }
