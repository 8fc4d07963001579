/*
 * Loads each network's transport module and optional mapping library into a TransportRecord, and
 * keeps in g_descriptorTable two doubly linked lists, of records and of per-thread registrations,
 * along with the slots that map library descriptors to (registration, socket) pairs.
 * CreateTransportRecord reads the network's NetData, starts its module, links the record and then
 * loads the mapping library. CreateThreadRegistration links a registration and makes it the
 * thread's current one. ReleaseRegistration counts uses down; when a record's count reaches zero,
 * every registration of that record is freed, its descriptors closed through the module, before
 * the record and its libraries go. List and count changes expect Lock() to be held, and slot
 * writers take it themselves.
 */
#include "binding.h"

#include <cstring>
#include <mutex>
#include <new>

#include "globals.h"
#include "platform/dynlib.h"
#include "platform/string_table.h"
#include "platform/thread_id.h"
#include "trace.h"
#include "zkn_ini.h"

namespace netlayer {

// Process-wide: all slots start free and both lists start empty.
DescriptorTable g_descriptorTable;

namespace {

// The routines looked up after the version check, in this order.
constexpr const char* kLookupOrder[] = {
    "_dllDeInitTransport", "_dllaccept", "_dllbind", "_dllconnect", "_dlllisten", "_dllrecv", "_dllselect",
    "_dllsend", "_dllsocket", "_dllclose", "_dllshutdown", "_dllfcntl", "_dllrecvfrom", "_dllsendto",
    "_dllsetsockopt", "_dllgetsockopt", "_dllgetsockname", "_dllgetpeername", "_dllgethostname",
    "_dllgethostbyname", "_dllgethostbyaddr", "_dllgetprotobyname", "_dllgetprotobynumber",
    "_dllgetservbyname", "_dllgetservbyport", "_dllpgethostbyname", "_dllzkncall",
};

// Stores address in the Routines member whose name equals name exactly; a name matching no member
// changes nothing, and a null address leaves that routine absent.
void SetRoutine(Routines& r, const char* name, void* address) {
#define NETLAYER_SET_ROUTINE(n) \
    if (strcmp(name, #n) == 0) r.n = reinterpret_cast<ZKN##n>(address);
    NETLAYER_ROUTINES(NETLAYER_SET_ROUTINE)
#undef NETLAYER_SET_ROUTINE
}

// Numbers of loaded mapping libraries, as NetData holds them (0: none).
std::atomic<uint32_t> g_mappingHandles{0};

// 0 means no mapping library, so it is never handed out: when the counter wraps from 0xFFFFFFFF to
// 0, the loop takes the next value, 1.
uint32_t NextMappingHandle() {
    uint32_t n;
    do n = g_mappingHandles.fetch_add(1) + 1;
    while (n == 0);
    return n;
}

// Thread 0 stands for the calling thread.
uint32_t Me(uint32_t thread) { return thread ? thread : plat::current_thread_id(); }

// Frees every slot owned by registration, first closing its transport socket through the record's
// _dllclose when the module has one; close errors are dropped. Without a record or close routine
// the slots are only freed.
void CloseDescriptorsOf(ThreadRegistration* registration) {
    auto close = registration->record ? registration->record->routines._dllclose : nullptr;
    for (auto& slot : g_descriptorTable.slots) {
        if (slot.registration.load() != registration) continue;
        if (close) {
            int err = 0;
            close(slot.socket.load(), &err);
        }
        slot.registration.store(nullptr);
        slot.socket.store(0);
    }
}

}  // namespace

// Linear search for an exact key match; the first record found, or nullptr.
TransportRecord* FindTransportRecord(const char* netkey) {
    for (auto* r = g_descriptorTable.transportHead; r; r = r->next)
        if (strcmp(r->netData.netKey, netkey) == 0) return r;
    return nullptr;
}

// Returns nullptr when allocation fails or the module does not start; the record is linked only
// after a successful start, so a failure leaves the list as it was. A GetNetData result that is
// neither module type is itself the outcome: only 0 keeps the record.
TransportRecord* CreateTransportRecord(const char* netkey) {
    auto* record = new (std::nothrow) TransportRecord;
    if (!record) return nullptr;
    DescriptorTable& t = g_descriptorTable;
    record->previous = t.transportTail;
    int r = GetNetData(netkey, &record->netData);
    // InitTSRNetModule always fails, so a TSR-type network never gets a record.
    if (r == ZKN_TYPE_TSR) r = InitTSRNetModule(record);
    else if (r == ZKN_TYPE_DLL) r = InitDLLNetModule(record);
    if (r != 0) {
        delete record;
        return nullptr;
    }
    // The first use is the call that creates the record; ReleaseRegistration counts it down.
    record->useCount = 1;
    if (t.transportTail) t.transportTail->next = record;
    else t.transportHead = record;
    t.transportTail = record;
    // A mapping library that fails empties the name: the network runs without mapping.
    if (record->netData.mappingDLL[0]) record->netData.mappingDLL[0] = InitMappingDLL(record);
    return record;
}

// Loads the module named by netmodule, requires _dllInitTransport, then compares the first
// character of the module's version string with the library's. Any failure frees the module,
// leaves module null and returns -1. On success each kLookupOrder name is looked up and 0 is
// returned.
int InitDLLNetModule(TransportRecord* record) {
    const char* path = record->netData.netmodule;
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(50, 0, path);
    int result = 0;
    record->module = plat::load_library(path);
    if (!record->module) {
        if (Tracing(TRACE_ERRORS)) {
            if (!calls) ZKNTrace(50, 0, path);
            ZKNTrace(51, 0, nullptr);
        }
        result = -1;
    } else if (void* init = plat::library_symbol(record->module, "_dllInitTransport"); !init) {
        if (Tracing(TRACE_ERRORS)) ZKNTrace(52, 0, path);
        plat::free_library(record->module);
        record->module = nullptr;
        result = -1;
    } else {
        record->routines._dllInitTransport = reinterpret_cast<ZKN_dllInitTransport>(init);
        // A module built for another generation of the layer is refused.
        char version[2];
        plat::load_string(record->module, ZKN_MODULE_VERSION_STRING, version, sizeof version);
        if (version[0] != LibraryVersion()[0]) {
            if (Tracing(kTraceVersionBits)) ZKNTrace(402, 0, nullptr);
            plat::free_library(record->module);
            record->module = nullptr;
            // Also clears the _dllInitTransport pointer stored just above.
            record->routines = Routines{};
            return -1;
        }
        if (calls) ZKNTrace(54, 0, nullptr);
        // _dllInitTransport is absent from this list, having been set already.
        for (const char* name : kLookupOrder) {
            void* address = plat::library_symbol(record->module, name);
            SetRoutine(record->routines, name, address);
            // Missing routines are allowed: only the calls that need them fail.
            if (!address && calls && strcmp(name, "_dllzkncall") != 0) ZKNTrace(55, 0, name);
        }
    }
    if (calls) ZKNTrace(59, result, nullptr);
    return result;
}

int InitTSRNetModule(TransportRecord*) { return -1; }

// Returns the first character of mappingDLL on success and 0 on failure; the caller stores the
// result back in mappingDLL[0], so a failure empties the name. Success keeps the library, its
// ordinal-1 entry, the address length and a fresh nonzero handle. Failure frees the library and
// sets the handle to 0.
char InitMappingDLL(TransportRecord* record) {
    NetData& nd = record->netData;
    void* library = plat::load_library(nd.mappingDLL);
    if (!library) {
        nd.mappingHandle = 0;
        return 0;
    }
    auto entry = reinterpret_cast<ZKNMapEntry>(plat::library_ordinal(library, 1));
    int length = 0;
    char work[ZKN_MAP_INIT_AREA_SIZE] = {};
    // The length sizes every transport-form address buffer: anything outside
    // 1 to 28 is a refusal.
    if (!entry || entry(MAP_INIT, nd.netKey, 0, nullptr, &length, work) != 0 || length < 1 ||
        length > ZKN_ADDRESS_MAX) {
        plat::free_library(library);
        nd.mappingHandle = 0;
        return 0;
    }
    record->mappingLibrary = library;
    record->mappingEntry = entry;
    record->mappingAddressLength = length;
    nd.mappingHandle = NextMappingHandle();
    return nd.mappingDLL[0];
}

// Links a new registration as the thread's current one. mappingMode starts at 1 when the record
// kept a mapping library, else -1. A thread of 0 is stored as 0; MakeRegistrationCurrent later
// fills in the calling thread.
ThreadRegistration* CreateThreadRegistration(uint32_t thread, TransportRecord* record) {
    auto* registration = new (std::nothrow) ThreadRegistration;
    if (!registration) return nullptr;
    DescriptorTable& t = g_descriptorTable;
    registration->thread = thread;
    registration->record = record;
    // Points into the record's NetData. ReleaseRegistration frees a record only after all its
    // registrations, so the key outlives them.
    registration->netKey = record->netData.netKey;
    registration->current = 1;
    registration->mappingMode = record->netData.mappingDLL[0] ? 1 : -1;
    registration->useCount = 1;
    registration->previous = t.registrationTail;
    // Looked up before the new registration is linked, so only the earlier current one loses its
    // flag.
    if (auto* old = FindRegistration(thread, nullptr, 1, nullptr)) old->current = 0;
    if (t.registrationTail) t.registrationTail->next = registration;
    else t.registrationHead = registration;
    t.registrationTail = registration;
    return registration;
}

// Through a descriptor: an out-of-range index or a key mismatch returns nullptr and leaves
// *descriptor unchanged; a free slot returns nullptr and sets *descriptor to 0. The acquire load
// pairs with the release store in AllocateDescriptor, so the socket read matches the registration
// seen.
ThreadRegistration* FindRegistration(uint32_t thread, const char* netkey, int currentOnly, int* descriptor) {
    if (descriptor) {
        int d = *descriptor;
        if (d < 0 || d >= kDescriptors) return nullptr;
        DescriptorSlot& slot = g_descriptorTable.slots[d];
        ThreadRegistration* registration = slot.registration.load(std::memory_order_acquire);
        if (netkey && registration && strcmp(registration->netKey, netkey) != 0) return nullptr;
        *descriptor = registration ? slot.socket.load(std::memory_order_relaxed) : 0;
        return registration;
    }
    // The first match in creation order.
    thread = Me(thread);
    for (auto* r = g_descriptorTable.registrationHead; r; r = r->next)
        if (r->thread == thread && (!netkey || strcmp(r->netKey, netkey) == 0) && (!currentOnly || r->current))
            return r;
    return nullptr;
}

ThreadRegistration* CurrentRegistration() {
    std::lock_guard guard(Lock());
    return FindRegistration(0, nullptr, 1, nullptr);
}

// Clears the flag only on the thread's registrations with other keys; any with the same key keep
// theirs. Expects the lock.
void MakeRegistrationCurrent(ThreadRegistration* registration) {
    if (!registration->thread) registration->thread = plat::current_thread_id();
    for (auto* r = g_descriptorTable.registrationHead; r; r = r->next)
        if (r->thread == registration->thread && strcmp(r->netKey, registration->netKey) != 0) r->current = 0;
    registration->current = 1;
}

// A non-current registration is swapped for the thread's current one, so the release acts on that.
// _dllDeInitTransport runs on every release. The record's count goes down first, and the
// registration's own count only while the record stays in use. Returns -1 if any free reports
// failure.
int ReleaseRegistration(ThreadRegistration* registration) {
    if (!registration->current)
        if (auto* current = FindRegistration(registration->thread, nullptr, 1, nullptr)) registration = current;
    TransportRecord* record = registration->record;
    if (record->routines._dllDeInitTransport) record->routines._dllDeInitTransport();
    int result = 0;
    if (--record->useCount == 0) {
        // Every registration of the record goes with it, while its module can
        // still close their sockets.
        for (auto* r = g_descriptorTable.registrationHead; r;) {
            // Read before the free, which deletes r.
            auto* next = r->next;
            if (r->record == record && FreeThreadRegistration(r) != 0) result = -1;
            r = next;
        }
        if (FreeTransportRecord(record) != 0) result = -1;
    } else if (--registration->useCount == 0) {
        if (FreeThreadRegistration(registration) != 0) result = -1;
    }
    return result;
}

// Unlinks the record and frees its module and mapping library; its registrations are expected to
// be gone already.
int FreeTransportRecord(TransportRecord* record) {
    DescriptorTable& t = g_descriptorTable;
    if (record->previous) record->previous->next = record->next;
    else t.transportHead = record->next;
    if (record->next) record->next->previous = record->previous;
    else t.transportTail = record->previous;
    if (record->module) plat::free_library(record->module);
    if (record->mappingLibrary) plat::free_library(record->mappingLibrary);
    delete record;
    return 0;
}

// The thread is copied before the delete. If the thread is left without a current registration,
// its first remaining one becomes current.
int FreeThreadRegistration(ThreadRegistration* registration) {
    DescriptorTable& t = g_descriptorTable;
    // Its descriptors would name a freed registration: they are closed and freed.
    CloseDescriptorsOf(registration);
    if (registration->previous) registration->previous->next = registration->next;
    else t.registrationHead = registration->next;
    if (registration->next) registration->next->previous = registration->previous;
    else t.registrationTail = registration->previous;
    uint32_t thread = registration->thread;
    delete registration;
    if (!FindRegistration(thread, nullptr, 1, nullptr))
        if (auto* first = FindRegistration(thread, nullptr, 0, nullptr)) first->current = 1;
    return 0;
}

// The socket is stored before the registration is published with release, so a lock-free reader
// that sees the registration also sees the socket.
int AllocateDescriptor(ThreadRegistration* registration, int socket) {
    std::lock_guard guard(Lock());
    for (int i = 0; i < kDescriptors; ++i) {
        DescriptorSlot& slot = g_descriptorTable.slots[i];
        if (slot.registration.load(std::memory_order_relaxed)) continue;
        slot.socket.store(socket, std::memory_order_relaxed);
        slot.registration.store(registration, std::memory_order_release);
        return i;
    }
    return -1;
}

// An out-of-range index is ignored. The socket is not closed here.
void ReleaseDescriptor(int descriptor) {
    if (descriptor < 0 || descriptor >= kDescriptors) return;
    std::lock_guard guard(Lock());
    DescriptorSlot& slot = g_descriptorTable.slots[descriptor];
    slot.registration.store(nullptr);
    slot.socket.store(0);
}

// Frees every slot without closing any socket.
void ClearDescriptorTable() {
    std::lock_guard guard(Lock());
    for (auto& slot : g_descriptorTable.slots) {
        slot.registration.store(nullptr);
        slot.socket.store(0);
    }
}

}  // namespace netlayer

using namespace netlayer;

// With a key, the calling thread's registration for that key becomes current in place of the
// present one, and the thread must already have a current registration. If no registration has
// that key, the old flag is restored and -1 is returned. Without a key the current registration is
// used. Any xport but -1 becomes mappingMode, unless there is no mapping library. Returns 1 when
// mapping is on, else 0: for example, xport 0 on a mapped registration sets mappingMode 0 and
// returns 0.
extern "C" int SetDefaultXport(const char* netkey, int xport) {
    std::lock_guard guard(Lock());
    ThreadRegistration* cleared = nullptr;
    ThreadRegistration* found;
    if (netkey) {
        // A longer key names no network.
        if (strnlen(netkey, ZKN_NETKEY_MAX + 1) > ZKN_NETKEY_MAX) return -1;
        cleared = FindRegistration(0, nullptr, 1, nullptr);
        if (!cleared) return -1;
        cleared->current = 0;
        found = FindRegistration(0, netkey, 0, nullptr);
    } else {
        found = FindRegistration(0, nullptr, 1, nullptr);
    }
    if (!found) {
        if (cleared) cleared->current = 1;
        return -1;
    }
    found->current = 1;
    if (xport != -1 && found->mappingMode != -1) found->mappingMode = xport;
    return found->mappingMode == 1 ? 1 : 0;
}
