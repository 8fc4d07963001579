/*
 * Keeps a running byte count of the blocks these wrappers allocate, in one atomic counter: the
 * tool's own, unless counted_use_counter points it at another. Each allocation adds its size and
 * each free or shrink subtracts the size the caller passes, so the total is right only if frees
 * pass the counted size. Agent rules, possible only with a supplied counter, refuse zero-byte
 * allocations and set the last error when memory runs out.
 */
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "toollib/toollib.h"

namespace {
std::atomic<int32_t> g_tool_counter{0};
std::atomic<std::atomic<int32_t>*> g_counter{&g_tool_counter};
std::atomic<bool> g_agent_rules{false};

void add(std::size_t n) { g_counter.load()->fetch_add(int32_t(n), std::memory_order_relaxed); }
void sub(std::size_t n) { g_counter.load()->fetch_sub(int32_t(n), std::memory_order_relaxed); }
}  // namespace

void counted_use_counter(std::atomic<int32_t>* counter, bool agent_rules) {
    g_counter.store(counter ? counter : &g_tool_counter);
    g_agent_rules.store(counter ? agent_rules : false);
}

void* counted_alloc(std::size_t size, int zero) {
    bool agent = g_agent_rules.load();
    // Without agent rules a zero size still gets a one-byte block, counted as 0, so a non-null
    // result means success.
    if (size == 0 && agent) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (!p) {
        if (agent) plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    add(size);
    if (zero) std::memset(p, 0, size);
    return p;
}

char* counted_strdup(const char* text) {
    if (!text) return nullptr;
    std::size_t n = std::strlen(text) + 1;
    auto* p = static_cast<char*>(counted_alloc(n, 0));
    if (p) std::memcpy(p, text, n);
    return p;
}

void counted_free(void* block, std::size_t size) {
    if (!block) return;
    sub(size);
    std::free(block);
}

void* counted_realloc(void* block, std::size_t old_size, std::size_t new_size) {
    void* p = std::realloc(block, new_size ? new_size : 1);
    if (!p) {
        // The old block stays valid and still counted.
        if (g_agent_rules.load()) plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A null block is a plain allocation, so nothing old is subtracted: counted_realloc(nullptr,
    // 5, 8) adds 8.
    if (!block) old_size = 0;
    if (new_size >= old_size) add(new_size - old_size);
    else sub(old_size - new_size);
    return p;
}

counted_charge::counted_charge(std::size_t size) : size_(size) { add(size); }

counted_charge::~counted_charge() { sub(size_); }

int32_t counted_total() { return g_counter.load()->load(std::memory_order_relaxed); }
