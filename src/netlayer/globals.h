// Process-wide state of the socket layer: the one-time set-up, the library
// version, the trace mask, the lock and the per-thread block.
//
// Everything here lives until the process ends and is never destroyed, so
// that the detach work at exit still finds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "netlayer.h"

extern "C" const char* kve_string_table(unsigned id);

namespace netlayer {

// The INI file of the layer; a bare name, so it lies in the Windows directory.
inline constexpr char kZknIni[] = "zkn.ini";

// 1 until the set-up reads [zkn-default] trace.
extern std::atomic<int> g_traceMask;
inline bool Tracing(int bits) { return (g_traceMask.load(std::memory_order_relaxed) & bits) != 0; }

// Guards the transport and registration lists, the use counts, the key list,
// INI writes and the writers of descriptor slots. Recursive, because a
// module's routines, called while it is held, may call back into the layer.
std::recursive_mutex& Lock();

// The one-time set-up; every set-up export calls it first.
void InitLibraryGlobals();

// The library version from string-table entry 257, at most 6 characters.
const char* LibraryVersion();

// An entry of the library's string table, at most 79 characters ("" when the
// table has none).
std::string ZknString(unsigned id);
bool HasZknString(unsigned id);

// Per-thread scratch of the address texts.
struct ThreadBlock {
    char ntoa[16];          // the last _inet_ntoa text
    uint32_t lastInetAddr;  // the last _inet_addr result
    uint16_t decnetLength;  // DECnet scratch: the address length word
    uint16_t decnetAddress; // and the address word
};
ThreadBlock& CurrentThreadBlock();

// The error cell a call sets: the caller's, or one of the thread's own when
// the caller gave none.
int* ErrCell(int* err);

// The detach work of the process.
void WEP(int);

}  // namespace netlayer
