// Registering threads with networks: InitSocketLibrary, DeinitSocketLibrary,
// and the pass-through _ZKNCall that asks a module for its version.
#include <cstring>
#include <mutex>
#include <string>

#include "binding.h"
#include "globals.h"
#include "platform/profile.h"
#include "platform/thread_id.h"

namespace netlayer {

namespace {

// Rewrites a recorded version when it differs; a failed write changes no result.
void RecordVersion(const std::string& section, const char* module, const char* version) {
    std::lock_guard guard(Lock());
    std::string old = plat::get_private_profile_string(section, "version", "Unknown", 8, kZknIni);
    if (old == version) return;
    plat::write_private_profile_string(section, "version", version, kZknIni);
    if (Tracing(TRACE_CALLS)) {
        ZKNTrace(340, 0, module);
        ZKNTrace(341, 0, version);
        ZKNTrace(342, 0, old.c_str());
    }
}

}  // namespace

}  // namespace netlayer

using namespace netlayer;

extern "C" int InitSocketLibrary(const char* netkey) {
    InitLibraryGlobals();
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(20, 0, LibraryVersion());
    RecordVersion("zkn-default", "NETLAYER.DLL", LibraryVersion());

    // A key longer than 8 characters names no network: refused, never cut.
    std::string key;
    if (netkey && *netkey) key.assign(netkey, strnlen(netkey, ZKN_NETKEY_MAX + 1));
    else key = plat::get_private_profile_string("zkn-default", "transport", "", 256, kZknIni);
    if (calls) ZKNTrace(21, 0, key.c_str());

    int result = 0;
    TransportRecord* record = nullptr;
    ThreadRegistration* registration = nullptr;
    {
        std::lock_guard guard(Lock());
        if (key.size() > ZKN_NETKEY_MAX) {
            result = -1;
        } else if ((record = FindTransportRecord(key.c_str()))) {
            // The counts count calls; one that would wrap is refused.
            if (record->useCount == UINT16_MAX) result = -1;
            else ++record->useCount;
        } else if (!(record = CreateTransportRecord(key.c_str()))) {
            result = -1;
        }
        if (result == 0) {
            uint32_t me = plat::current_thread_id();
            if ((registration = FindRegistration(me, key.c_str(), 0, nullptr))) {
                MakeRegistrationCurrent(registration);
                ++registration->useCount;
            } else if (!(registration = CreateThreadRegistration(me, record))) {
                // The record's count for this call is given back.
                result = -1;
                if (--record->useCount == 0) FreeTransportRecord(record);
            }
        }
    }

    if (result == 0 && record->netData.type == ZKN_TYPE_DLL && record->routines._dllInitTransport) {
        if (calls) ZKNTrace(53, 0, record->netData.netmodule);
        result = record->routines._dllInitTransport(record->netData.private_);
    }

    // Only a registration made here may be asked: otherwise the thread's
    // current network is another one, whose version this key must not get.
    if (registration) {
        char reply[8] = {};
        int length = sizeof reply;
        if (_ZKNCall(2, 0, 0, reply, &length, "") == 0) {
            reply[sizeof reply - 1] = '\0';
            RecordVersion(key + "-transport", record->netData.netmodule, reply);
        }
    }

    if (calls) {
        ZKNTrace(22, 0, result == 0 ? record->netData.netKey : "");
        ZKNTraceExit(29, result, 0);
    }
    return result;
}

extern "C" int DeinitSocketLibrary(void) {
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(30, 0, nullptr);
    int result;
    {
        std::lock_guard guard(Lock());
        ThreadRegistration* registration = FindRegistration(0, nullptr, 1, nullptr);
        result = registration ? ReleaseRegistration(registration) : ERR_NOT_REGISTERED;
    }
    if (calls) ZKNTraceExit(39, result, 0);
    return result;
}

extern "C" int _ZKNCall(int op, int a, int b, void* out, int* outlen, const char* text) {
    ZKN_dllzkncall call = nullptr;
    bool registered;
    {
        std::lock_guard guard(Lock());
        ThreadRegistration* registration = FindRegistration(0, nullptr, 1, nullptr);
        registered = registration != nullptr;
        if (registration) call = registration->record->routines._dllzkncall;
    }
    if (!registered) {
        if (out && outlen) {
            // At most the room the caller says it has.
            if (*outlen > 0) memset(out, 0, *outlen < 4 ? size_t(*outlen) : 4);
            *outlen = 0;
        }
        return -1;
    }
    return call ? call(op, a, b, out, outlen, text) : -1;
}
