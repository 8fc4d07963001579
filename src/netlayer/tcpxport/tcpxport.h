// The default transport module: the socket layer's module interface over
// Linux sockets. It speaks the BSD numbers of netlayer.h; its error cells are
// the Windows Sockets numbers less 10000 (61 refused, 35 would block).
#pragma once

#include <atomic>
#include <netinet/in.h>

#include "netlayer_module.h"

namespace tcpxport {

inline constexpr int kSockets = 256;

// Module sockets 0 to 255, each over a Linux descriptor (-1: free).
struct Slot {
    std::atomic<int> fd{-1};
    std::atomic<bool> writeShut{false};  // shut down for sending here
};
extern Slot g_slots[kSockets];

// The lowest free number for fd, or -1 (the descriptor is then closed).
int AddSocket(int fd);
// The descriptor of a module socket, or -1 with the error cell set (38).
int Fd(int s, int* err);
// Frees the number and closes its descriptor; false when it was not open.
bool CloseSocket(int s);

// The error cell for an errno.
int ErrorCell(int e);
// -1 with the error cell set from errno (or from e).
int Fail(int* err);
int FailWith(int* err, int cell);

// Error cells of the module's own.
inline constexpr int kEFAULT = 14;
inline constexpr int kEINVAL = 22;
inline constexpr int kENOTSOCK = 38;
inline constexpr int kENOPROTOOPT = 42;
inline constexpr int kEOPNOTSUPP = 45;
inline constexpr int kEAFNOSUPPORT = 47;
inline constexpr int kHOST_NOT_FOUND = 1001;
inline constexpr int kTRY_AGAIN = 1002;
inline constexpr int kNO_RECOVERY = 1003;
inline constexpr int kNO_DATA = 1004;

// A client address of family 2 as Linux takes it; false with the cell set.
bool ToLinux(const sockaddr* addr, int len, sockaddr_in& out, int* err);
// Whether the client's address buffer, when it gave one, has room for an
// address; false with the cell set (22 for a negative length, else 14).
bool AddressRoom(const sockaddr* addr, const int* len, int* err);
// A Linux address into the client's buffer; false (14) when it has no room.
bool FromLinux(const sockaddr_in& in, sockaddr* addr, int* len, int* err);

}  // namespace tcpxport
