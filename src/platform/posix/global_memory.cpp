/*
 * Keeps memory blocks behind numeric handles, all in one map guarded by one mutex: global_alloc
 * files a new block under a fresh handle, and the lock, unlock, size and free calls look the
 * handle up there. Locking only counts. The bytes never move, so global_lock returns the same
 * pointer every time, and freeing erases a block whatever its lock count.
 */
#include "platform/global_memory.h"

#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/error.h"

namespace plat {

namespace {

struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
    // Calls to global_lock not yet matched by global_unlock; unlocking at zero fails.
    unsigned locks = 0;
};

std::mutex g_mu;
std::map<HGLOBAL, Block> g_blocks;
HGLOBAL g_next = 0x100;

}  // namespace

HGLOBAL global_alloc(unsigned flags, std::size_t size) {
    // A zero size fails as a failed allocation does, so a live block always has a size above 0.
    if (size == 0) {
        set_last_error(ERR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    Block b;
    b.bytes.reset((flags & GMEM_ZEROINIT) ? new (std::nothrow) unsigned char[size]()
                                          : new (std::nothrow) unsigned char[size]);
    if (!b.bytes) {
        set_last_error(ERR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    b.size = size;
    std::lock_guard lock(g_mu);
    // Handles are never 0 and not reused while the block lives.
    while (g_next == 0 || g_blocks.count(g_next)) ++g_next;
    HGLOBAL h = g_next++;
    g_blocks.emplace(h, std::move(b));
    return h;
}

void* global_lock(HGLOBAL handle) {
    std::lock_guard lock(g_mu);
    auto it = g_blocks.find(handle);
    if (it == g_blocks.end()) {
        set_last_error(ERR_INVALID_HANDLE);
        return nullptr;
    }
    ++it->second.locks;
    return it->second.bytes.get();
}

bool global_unlock(HGLOBAL handle) {
    std::lock_guard lock(g_mu);
    auto it = g_blocks.find(handle);
    if (it == g_blocks.end() || it->second.locks == 0) return false;
    --it->second.locks;
    return true;
}

std::size_t global_size(HGLOBAL handle) {
    std::lock_guard lock(g_mu);
    auto it = g_blocks.find(handle);
    // 0 for an unknown handle, which no live block can report.
    return it == g_blocks.end() ? 0 : it->second.size;
}

HGLOBAL global_free(HGLOBAL handle) {
    std::lock_guard lock(g_mu);
    if (g_blocks.erase(handle) == 0) {
        set_last_error(ERR_INVALID_HANDLE);
        // The handle comes back unchanged on failure; 0 means it was freed.
        return handle;
    }
    return 0;
}

}  // namespace plat
