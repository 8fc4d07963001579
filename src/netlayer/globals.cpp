#include "globals.h"

#include "binding.h"
#include "platform/profile.h"
#include "platform/string_table.h"
#include "trace.h"

namespace netlayer {

std::atomic<int> g_traceMask{1};

namespace {

struct Globals {
    std::recursive_mutex lock;
    std::once_flag setup;
    std::once_flag versionLoaded;
    char libraryVersion[7] = {};
    void* instance = nullptr;  // the library's module handle
    plat::StringTable strings = kve_string_table;
};

// Never destroyed: the detach work runs after the C++ destructors at exit.
Globals& G() {
    static Globals* g = new Globals;
    return *g;
}

thread_local ThreadBlock t_block{};
thread_local int t_ignoredErr;

}  // namespace

std::recursive_mutex& Lock() { return G().lock; }

void InitLibraryGlobals() {
    std::call_once(G().setup, [] {
        LibraryVersion();
        int mask = plat::get_private_profile_int("zkn-default", "trace", 3, kZknIni);
        // Call tracing always brings the error lines and the version-mismatch line.
        if (mask & TRACE_CALLS) mask |= 0x23;
        g_traceMask.store(mask);
        ClearDescriptorTable();
    });
}

const char* LibraryVersion() {
    // Loaded at the first use, which may be a trace line's notice before the set-up.
    Globals& g = G();
    std::call_once(g.versionLoaded,
                   [&g] { plat::load_string_from(g.strings, 257, g.libraryVersion, sizeof g.libraryVersion); });
    return g.libraryVersion;
}

std::string ZknString(unsigned id) {
    char buf[80];
    plat::load_string_from(G().strings, id, buf, sizeof buf);
    return buf;
}

bool HasZknString(unsigned id) { return G().strings(id) != nullptr; }

ThreadBlock& CurrentThreadBlock() { return t_block; }

int* ErrCell(int* err) { return err ? err : &t_ignoredErr; }

void WEP(int) {
    if (Tracing(TRACE_CALLS)) {
        ZKNTrace(1, 0, nullptr);
        ZKNTraceExit(10, 0, 0);
    }
}

}  // namespace netlayer

using namespace netlayer;

extern "C" int DllMain(void* instance, uint32_t reason, void*) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // Kept, never used to look anything up: a client may call this too.
        G().instance = instance;
        t_block = ThreadBlock{};
        return 1;
    case DLL_THREAD_ATTACH:
        t_block = ThreadBlock{};
        return 1;
    case DLL_THREAD_DETACH:
        return 1;
    case DLL_PROCESS_DETACH:
        WEP(0);
        return 1;
    default:
        return 0;
    }
}
