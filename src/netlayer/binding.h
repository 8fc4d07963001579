// Transport records, thread registrations and the descriptor table.
//
// One TransportRecord per network loaded in the process holds the network's
// NetData, its module and the module's routines; one ThreadRegistration per
// (thread, network) says which network a thread's calls without a descriptor
// go to; the DescriptorTable turns library descriptors 0 to 255 into
// (registration, transport socket) pairs.
//
// The lists and use counts are changed only under Lock(). Slots are atomics:
// a look-up by descriptor reads them without the lock, a descriptor being
// usable from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "netlayer.h"
#include "netlayer_module.h"

namespace netlayer {

// The module routines, in the record's slot order.
#define NETLAYER_ROUTINES(X)                                                                                      \
    X(_dllInitTransport) X(_dllDeInitTransport) X(_dllaccept) X(_dllbind) X(_dllclose) X(_dllconnect) X(_dllfcntl) \
    X(_dllgetpeername) X(_dllgetsockname) X(_dllgetsockopt) X(_dlllisten) X(_dllrecv) X(_dllrecvfrom)             \
    X(_dllselect) X(_dllsend) X(_dllsendto) X(_dllsetsockopt) X(_dllshutdown) X(_dllsocket) X(_dllgethostname)    \
    X(_dllgethostbyname) X(_dllpgethostbyname) X(_dllgethostbyaddr) X(_dllgetprotobyname)                         \
    X(_dllgetprotobynumber) X(_dllgetservbyname) X(_dllgetservbyport) X(_dllzkncall)

struct Routines {
#define NETLAYER_ROUTINE_MEMBER(name) ZKN##name name = nullptr;
    NETLAYER_ROUTINES(NETLAYER_ROUTINE_MEMBER)
#undef NETLAYER_ROUTINE_MEMBER
};

inline constexpr int kDescriptors = 256;

struct TransportRecord {
    TransportRecord* next = nullptr;
    TransportRecord* previous = nullptr;
    Routines routines;
    ZKNMapEntry mappingEntry = nullptr;  // ordinal 1 of the mapping library
    NetData netData{};
    void* module = nullptr;              // the transport module
    void* mappingLibrary = nullptr;      // numbered by netData.mappingHandle
    int mappingAddressLength = 0;        // from MAP_INIT: 1 to 28
    uint16_t useCount = 0;               // InitSocketLibrary calls not yet given back
};

struct ThreadRegistration {
    uint32_t thread = 0;
    TransportRecord* record = nullptr;
    ThreadRegistration* next = nullptr;
    ThreadRegistration* previous = nullptr;
    const char* netKey = nullptr;  // the record's key
    int current = 0;
    int mappingMode = 0;           // 1 on, -1 no mapping library, else off
    uint16_t useCount = 0;
};

struct DescriptorSlot {
    std::atomic<ThreadRegistration*> registration{nullptr};  // nullptr: free
    std::atomic<int> socket{0};
};

struct DescriptorTable {
    DescriptorSlot slots[kDescriptors];
    ThreadRegistration* registrationHead = nullptr;
    ThreadRegistration* registrationTail = nullptr;
    TransportRecord* transportHead = nullptr;
    TransportRecord* transportTail = nullptr;
};
extern DescriptorTable g_descriptorTable;

// Whether a registration's addresses are dotted IPv4 texts: those of an
// AF_INET network, and of any network whose mapping is on.
inline bool Dotted(const ThreadRegistration* r) {
    return r->record->netData.family == ZKN_AF_INET || r->mappingMode == 1;
}

// Everything below but the look-up by descriptor and the slot calls expects
// Lock() to be held.
TransportRecord* FindTransportRecord(const char* netkey);
TransportRecord* CreateTransportRecord(const char* netkey);
int InitDLLNetModule(TransportRecord* record);
int InitTSRNetModule(TransportRecord* record);
char InitMappingDLL(TransportRecord* record);
ThreadRegistration* CreateThreadRegistration(uint32_t thread, TransportRecord* record);
// With a descriptor: the slot's registration (lock-free), the descriptor
// replaced by the transport socket. Without: the first registration of the
// thread (0: the calling thread) with that key and, if asked, current.
ThreadRegistration* FindRegistration(uint32_t thread, const char* netkey, int currentOnly, int* descriptor);
void MakeRegistrationCurrent(ThreadRegistration* registration);
// The calling thread's current registration (takes the lock itself).
ThreadRegistration* CurrentRegistration();
int ReleaseRegistration(ThreadRegistration* registration);
int FreeTransportRecord(TransportRecord* record);
int FreeThreadRegistration(ThreadRegistration* registration);

// The lowest free slot for (registration, socket), or -1 when all are taken.
int AllocateDescriptor(ThreadRegistration* registration, int socket);
void ReleaseDescriptor(int descriptor);
void ClearDescriptorTable();

}  // namespace netlayer
