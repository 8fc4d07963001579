/*
 * Maps the layer's socket numbers to Linux descriptors in a fixed table of slots, where fd -1
 * marks a free slot, and turns errno values and addresses into the layer's forms. AddSocket and
 * CloseSocket take one mutex, while Fd reads the atomic descriptor without it. CloseSocket and the
 * unload destructor both swap in -1, so only one of them closes a given descriptor.
 */
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "platform/error.h"
#include "tcpxport.h"

namespace tcpxport {

Slot g_slots[kSockets];

namespace {

std::mutex g_allocation;

// A descriptor is closed once, even when a signal interrupts the close.
void CloseFd(int fd) { ::close(fd); }

// The module's sockets go with it when it is unloaded.
__attribute__((destructor)) void CloseAll() {
    for (auto& slot : g_slots)
        if (int fd = slot.fd.exchange(-1); fd >= 0) CloseFd(fd);
}

}  // namespace

// Takes the lowest free slot, and writeShut is reset before fd is published. With every slot taken
// the descriptor is closed and -1 returned, so the table owns fd either way.
int AddSocket(int fd) {
    std::lock_guard guard(g_allocation);
    for (int s = 0; s < kSockets; ++s) {
        if (g_slots[s].fd.load() != -1) continue;
        g_slots[s].writeShut.store(false);
        g_slots[s].fd.store(fd);
        return s;
    }
    CloseFd(fd);
    return -1;
}

int Fd(int s, int* err) {
    int fd = s >= 0 && s < kSockets ? g_slots[s].fd.load() : -1;
    if (fd < 0) *err = kENOTSOCK;
    return fd;
}

bool CloseSocket(int s) {
    if (s < 0 || s >= kSockets) return false;
    std::lock_guard guard(g_allocation);
    int fd = g_slots[s].fd.exchange(-1);
    if (fd < 0) return false;
    CloseFd(fd);
    return true;
}

// Codes from 10000 to 11999 lose 10000, e.g. 10035 becomes 35; the rest go by the table, and
// unknown ones become kEINVAL.
int ErrorCell(int e) {
    uint32_t code = plat::win32_from_errno(e);
    if (code >= 10000 && code < 12000) return int(code - 10000);
    switch (e) {
    case EBADF: return 9;
    case EPERM:
    case EACCES: return 13;
    case EMFILE:
    case ENFILE: return 24;
    case ENOMEM: return 55;
    case EDESTADDRREQ: return 39;
    case EPROTOTYPE: return 41;
    case ENOPROTOOPT: return kENOPROTOOPT;
    case EPROTONOSUPPORT: return 43;
    case ESOCKTNOSUPPORT: return 44;
    case EOPNOTSUPP: return kEOPNOTSUPP;
    case EPFNOSUPPORT: return 46;
    case EAFNOSUPPORT: return kEAFNOSUPPORT;
    case EPIPE: return 54;
    default: return kEINVAL;
    }
}

// Reads errno, so it must come straight after the failing call.
int Fail(int* err) {
    *err = ErrorCell(errno);
    return -1;
}

int FailWith(int* err, int cell) {
    *err = cell;
    return -1;
}

// Fewer bytes than a sockaddr_in is kEFAULT; only that many are copied, and then a family other
// than AF_INET is kEAFNOSUPPORT.
bool ToLinux(const sockaddr* addr, int len, sockaddr_in& out, int* err) {
    if (len < 0) return FailWith(err, kEINVAL), false;
    if (!addr || len < int(sizeof out)) return FailWith(err, kEFAULT), false;
    memcpy(&out, addr, sizeof out);
    if (out.sin_family != AF_INET) return FailWith(err, kEAFNOSUPPORT), false;
    return true;
}

bool AddressRoom(const sockaddr* addr, const int* len, int* err) {
    if (!addr || !len || *len >= int(sizeof(sockaddr_in))) return true;
    return FailWith(err, *len < 0 ? kEINVAL : kEFAULT), false;
}

bool FromLinux(const sockaddr_in& in, sockaddr* addr, int* len, int* err) {
    if (!addr || !len) return true;  // the caller did not ask
    if (!AddressRoom(addr, len, err)) return false;
    memcpy(addr, &in, sizeof in);
    *len = sizeof in;
    return true;
}

}  // namespace tcpxport
