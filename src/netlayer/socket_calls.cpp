// The descriptor calls but _select: each finds its descriptor's registration,
// translates addresses through the mapping library when the registration's
// mapping is on, calls the module's routine with the transport's socket and
// traces entry, arguments, data and exit.
#include <algorithm>
#include <cstring>

#include "binding.h"
#include "globals.h"
#include "trace.h"

namespace netlayer {

namespace {

// An address the client did not give.
constexpr int kNoAddressLength = 26;

// The address lines of a socket address, reading no more than its buffer holds.
void TraceAddress(const void* address, int len, int room) {
    // Zeroed work space so the trace reads at most min(len, room, 28) bytes of the caller's
    // buffer; for example, len 16 and room 8 copy 8 bytes and leave the other 20 zero, while len
    // itself still goes to the address line.
    unsigned char work[ZKN_ADDRESS_MAX] = {};
    int n = std::min({len, room, ZKN_ADDRESS_MAX});
    if (address && n > 0) memcpy(work, address, size_t(n));
    ZKNTraceIPAddr(4, reinterpret_cast<const sockaddr*>(work), len);
}

// The bytes that travelled, at most what the buffer holds.
void Dump(const char* buf, int len, int room) { ZKNTraceStringHex(2, buf, std::min(len, room)); }

// A socket the transport made becomes a descriptor, or is closed again.
int NewDescriptor(ThreadRegistration* registration, int socket, int* err) {
    // Only a transport socket from 0 to kDescriptors - 1 gets a descriptor, since _select can only
    // take part with those numbers; anything else, or a full table, closes the socket again and
    // reports ZKN_ENOBUFS.
    int d = socket >= 0 && socket < kDescriptors ? AllocateDescriptor(registration, socket) : -1;
    if (d >= 0) return d;
    // The close result goes into a local cell so that the client's cell ends with ZKN_ENOBUFS, not
    // with whatever the module said about the close.
    if (auto close = registration->record->routines._dllclose) {
        int ignored = 0;
        close(socket, &ignored);
    }
    *err = ZKN_ENOBUFS;
    return -1;
}

// Goes through the public _setsockopt, so the descriptor is looked up and traced like a client
// call; its outcome is dropped into a local cell.
void SetUseLoopback(int descriptor) {
    int32_t one = 1;
    int ignored = 0;
    _setsockopt(descriptor, ZKN_SOL_SOCKET, ZKN_SO_USELOOPBACK, reinterpret_cast<const char*>(&one), sizeof one,
                &ignored);
}

// The client's address as the transport gets it: unchanged, or translated
// through MAP_OUTGOING into work.
struct Outgoing {
    const sockaddr* address;
    int length;
    int room;  // how much of address may be read for the trace
    // 26 zero bytes handed to the transport when the client gave no address.
    char zero[kNoAddressLength] = {};
    char work[ZKN_MAP_WORK_SIZE] = {};

    // On return, address and length are what the routine gets, and room is how far the trace may
    // read it. Example: addr NULL and mapping off give the 26 zero bytes with length 26.
    // MAP_OUTGOING may write the client's error cell whether or not it succeeds; the callers
    // decide whether that survives.
    Outgoing(ThreadRegistration* registration, const sockaddr* addr, int addrlen, int* err) {
        address = addr;
        length = room = addrlen;
        if (!addr) {
            address = reinterpret_cast<const sockaddr*>(zero);
            length = room = kNoAddressLength;
        }
        if (registration->mappingMode != 1) return;
        int workLength = ZKN_MAP_WORK_SIZE;
        // A length the work buffer cannot hold is a refusal: the client's address goes.
        if (registration->record->mappingEntry(MAP_OUTGOING, address, length, work, &workLength, err) == 0 &&
            workLength >= 0 && workLength <= ZKN_MAP_WORK_SIZE) {
            address = reinterpret_cast<const sockaddr*>(work);
            length = room = workLength;
        }
    }
};

// The client's address buffer as the transport fills it: the client's own, a
// local one when the client gave none, or the transport-form buffer when
// mapping is on, translated back through MAP_INCOMING.
struct Incoming {
    sockaddr* clientAddress;
    int* clientLength;
    int clientRoom;
    sockaddr* address;  // what the transport writes into
    int* length;
    int room;
    bool mapping;
    char none[kNoAddressLength] = {};
    int noneLength = kNoAddressLength;
    char transport[ZKN_ADDRESS_MAX] = {};
    int transportLength = 0;

    // With noneWhenEmpty, a length of 0 counts as no buffer. Without mapping, the transport writes
    // straight into the client's buffer; with mapping on, it writes into the 28-byte transport
    // buffer, whose length starts at the record's mappingAddressLength. MapBack then moves the
    // result to the client.
    Incoming(ThreadRegistration* registration, sockaddr* addr, int* addrlen, bool noneWhenEmpty) {
        bool given = addr && addrlen && !(noneWhenEmpty && *addrlen == 0);
        // A client that gave a length but no usable buffer is told that no address came back.
        if (!given && noneWhenEmpty && addrlen) *addrlen = 0;
        clientAddress = given ? addr : reinterpret_cast<sockaddr*>(none);
        clientLength = given ? addrlen : &noneLength;
        // Negative client lengths count as no room, so MapBack's fallback copy is 0 bytes.
        clientRoom = std::max(*clientLength, 0);
        address = clientAddress;
        length = clientLength;
        room = clientRoom;
        mapping = registration->mappingMode == 1;
        if (mapping) {
            transportLength = registration->record->mappingAddressLength;
            address = reinterpret_cast<sockaddr*>(transport);
            length = &transportLength;
            room = ZKN_ADDRESS_MAX;
        }
    }

    // Called only after the transport succeeded. If the mapping library refuses, the raw transport
    // bytes are copied as far as both buffers reach, but the reported length is only clamped to 0
    // to 28. For example, transportLength 20 and clientRoom 16 copy 16 bytes and report 20.
    void MapBack(ThreadRegistration* registration, int* err) {
        if (!mapping) return;
        if (registration->record->mappingEntry(MAP_INCOMING, transport, transportLength, clientAddress, clientLength,
                                               err) == 0)
            return;
        // Refused: the transport form as it stands, as far as both buffers reach.
        int n = std::min({transportLength, ZKN_ADDRESS_MAX, clientRoom});
        if (n > 0) memcpy(clientAddress, transport, size_t(n));
        *clientLength = std::clamp(transportLength, 0, ZKN_ADDRESS_MAX);
    }
};

}  // namespace

}  // namespace netlayer

using namespace netlayer;

// Uses the thread's current registration, as no descriptor exists yet. The error cell is cleared
// before the module runs, so on a -1 socket the module's value stays.
extern "C" int _socket(int family, int type, int protocol, int* err) {
    err = ErrCell(err);
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(160, type, nullptr);
    int result = -1;
    ThreadRegistration* registration = CurrentRegistration();
    if (!registration) {
        *err = ERR_NOT_REGISTERED;
    } else if (auto fn = registration->record->routines._dllsocket; !fn) {
        *err = ERR_NO_ROUTINE;
    } else {
        *err = 0;
        int socket = fn(family, type, protocol, err);
        if (socket != -1) {
            result = NewDescriptor(registration, socket, err);
            // Datagram sockets get the loopback option; stream sockets from _socket do not.
            if (result >= 0 && type == ZKN_SOCK_DGRAM) SetUseLoopback(result);
        }
    }
    if (calls) ZKNTraceExit(169, result, *err);
    return result;
}

extern "C" int _accept(int s, struct sockaddr* addr, int* addrlen, int* err) {
    err = ErrCell(err);
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(80, s, nullptr);
    int result = -1;
    // socket enters as the client's descriptor; FindRegistration leaves in it the number the
    // routine is called with, and the registration is the descriptor's, whichever thread created
    // it.
    int socket = s;
    ThreadRegistration* registration = FindRegistration(0, nullptr, 0, &socket);
    if (!registration) {
        *err = ZKN_ENOTSOCK;
    } else {
        Incoming in(registration, addr, addrlen, false);
        *err = 0;
        if (auto fn = registration->record->routines._dllaccept; !fn) {
            *err = ERR_NO_ROUTINE;
        } else {
            int made = fn(socket, in.address, in.length, err);
            // The address is translated only for an accepted connection; on failure the client's
            // buffer is left as the transport left it.
            if (made != -1) in.MapBack(registration, err);
            // With mapping on, this traces the transport-form address, not the translated one the
            // client receives.
            if (calls) TraceAddress(in.address, *in.length, in.room);
            if (made != -1) {
                // The accepted socket joins the listening descriptor's registration, and every
                // accepted socket gets the loopback option.
                result = NewDescriptor(registration, made, err);
                if (result >= 0) SetUseLoopback(result);
            }
        }
    }
    if (calls) ZKNTraceExit(89, result, *err);
    return result;
}

namespace {

using AddressRoutine = int (*)(int, const sockaddr*, int, int*);

// _bind and _connect: they differ in their lines and in whether the error
// cell is cleared before or after the mapping step.
int AddressCall(int s, const sockaddr* addr, int addrlen, int* err, int entryLine, int exitLine,
                bool clearBeforeMapping, AddressRoutine Routines::*slot) {
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(entryLine, s, nullptr);
    int result = -1;
    int socket = s;
    ThreadRegistration* registration = FindRegistration(0, nullptr, 0, &socket);
    if (!registration) {
        *err = ZKN_ENOTSOCK;
    } else {
        // For _connect the cell is cleared first, so an error MAP_OUTGOING writes stays visible
        // unless the routine overwrites it. For _bind it is cleared after, so any mapping error is
        // dropped.
        if (clearBeforeMapping) *err = 0;
        Outgoing out(registration, addr, addrlen, err);
        if (!clearBeforeMapping) *err = 0;
        // Traces the address in the form the transport receives.
        if (calls) TraceAddress(out.address, out.length, out.room);
        if (auto fn = registration->record->routines.*slot; !fn) *err = ERR_NO_ROUTINE;
        else result = fn(socket, out.address, out.length, err);
    }
    if (calls) ZKNTraceExit(exitLine, result, *err);
    return result;
}

}  // namespace

extern "C" int _bind(int s, const struct sockaddr* addr, int addrlen, int* err) {
    err = ErrCell(err);
    return AddressCall(s, addr, addrlen, err, 90, 99, false, &Routines::_dllbind);
}

extern "C" int _connect(int s, const struct sockaddr* addr, int addrlen, int* err) {
    err = ErrCell(err);
    return AddressCall(s, addr, addrlen, err, 100, 109, true, &Routines::_dllconnect);
}

namespace {

// The common course of the calls without addresses: lines, look-up, routine,
// exit line. invoke calls the routine with the transport's socket.
template <class Invoke>
int PlainCall(int s, int* err, int exitLine, Invoke invoke) {
    // A descriptor with no registration yields ZKN_ENOTSOCK without calling invoke; invoke itself
    // must report a missing routine.
    int result = -1;
    int socket = s;
    ThreadRegistration* registration = FindRegistration(0, nullptr, 0, &socket);
    if (!registration) {
        *err = ZKN_ENOTSOCK;
    } else {
        *err = 0;
        result = invoke(registration->record->routines, socket);
    }
    if (Tracing(TRACE_CALLS)) ZKNTraceExit(exitLine, result, *err);
    return result;
}

}  // namespace

extern "C" int _listen(int s, int backlog, int* err) {
    err = ErrCell(err);
    if (Tracing(TRACE_CALLS)) {
        ZKNTrace(110, s, nullptr);
        ZKNTrace(111, backlog, nullptr);
    }
    return PlainCall(s, err, 119, [&](const Routines& r, int socket) {
        // The comma expression sets the cell and yields -1 as the lambda's result.
        if (!r._dlllisten) return *err = ERR_NO_ROUTINE, -1;
        return r._dlllisten(socket, backlog, err);
    });
}

extern "C" int _recv(int s, char* buf, int len, int flags, int* err) {
    err = ErrCell(err);
    if (Tracing(TRACE_CALLS)) {
        ZKNTrace(120, s, nullptr);
        ZKNTrace(121, len, nullptr);
    }
    return PlainCall(s, err, 129, [&](const Routines& r, int socket) {
        if (!r._dllrecv) return *err = ERR_NO_ROUTINE, -1;
        int n = r._dllrecv(socket, buf, len, flags, err);
        // The dump covers at most len bytes, whatever count the module returned.
        if (n > 0 && Tracing(TRACE_RECV)) Dump(buf, n, len);
        return n;
    });
}

extern "C" int _send(int s, const char* buf, int len, int flags, int* err) {
    err = ErrCell(err);
    if (Tracing(TRACE_CALLS)) {
        ZKNTrace(150, s, nullptr);
        ZKNTrace(151, len, nullptr);
    }
    return PlainCall(s, err, 159, [&](const Routines& r, int socket) {
        // The data is dumped before the routine check, so it shows even when the module has no
        // send routine.
        if (Tracing(TRACE_SEND)) Dump(buf, len, len);
        if (!r._dllsend) return *err = ERR_NO_ROUTINE, -1;
        return r._dllsend(socket, buf, len, flags, err);
    });
}

extern "C" int _recvfrom(int s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen, int* err) {
    err = ErrCell(err);
    bool calls = Tracing(TRACE_CALLS);
    if (calls) {
        ZKNTrace(210, s, nullptr);
        ZKNTrace(211, len, nullptr);
    }
    int result = -1;
    int socket = s;
    ThreadRegistration* registration = FindRegistration(0, nullptr, 0, &socket);
    if (!registration) {
        *err = ZKN_ENOTSOCK;
    } else {
        // A fromlen of 0 counts as no buffer here, and the client's length is then left at 0.
        Incoming in(registration, from, fromlen, true);
        *err = 0;
        if (auto fn = registration->record->routines._dllrecvfrom; !fn) {
            *err = ERR_NO_ROUTINE;
        } else {
            result = fn(socket, buf, len, flags, in.address, in.length, err);
            if (result > 0 && Tracing(TRACE_RECV)) Dump(buf, result, len);
            // A 0-byte datagram still has a sender, so mapping runs for every result but -1.
            if (result != -1) in.MapBack(registration, err);
        }
        // Traced even on failure, showing whatever the address buffer holds.
        if (calls) TraceAddress(in.address, *in.length, in.room);
    }
    if (calls) ZKNTraceExit(219, result, *err);
    return result;
}

extern "C" int _sendto(int s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen, int* err) {
    err = ErrCell(err);
    bool calls = Tracing(TRACE_CALLS);
    if (calls) {
        ZKNTrace(220, s, nullptr);
        ZKNTrace(221, len, nullptr);
        // Traces the client's own address, before any translation.
        if (to) TraceAddress(to, tolen, tolen);
    }
    int result = -1;
    int socket = s;
    ThreadRegistration* registration = FindRegistration(0, nullptr, 0, &socket);
    if (!registration) {
        *err = ZKN_ENOTSOCK;
    } else {
        Outgoing out(registration, to, tolen, err);
        if (Tracing(TRACE_SEND)) Dump(buf, len, len);
        *err = 0;
        if (auto fn = registration->record->routines._dllsendto; !fn) *err = ERR_NO_ROUTINE;
        else result = fn(socket, buf, len, flags, out.address, out.length, err);
    }
    if (calls) ZKNTraceExit(229, result, *err);
    return result;
}

extern "C" int _closesocket(int s, int* err) {
    err = ErrCell(err);
    if (Tracing(TRACE_CALLS)) ZKNTrace(170, s, nullptr);
    return PlainCall(s, err, 179, [&](const Routines& r, int socket) {
        int result = -1;
        if (!r._dllclose) *err = ERR_NO_ROUTINE;
        else result = r._dllclose(socket, err);
        // The descriptor is gone whatever the module said.
        ReleaseDescriptor(s);
        return result;
    });
}

extern "C" int _shutdown(int s, int how, int* err) {
    err = ErrCell(err);
    if (Tracing(TRACE_CALLS)) {
        ZKNTrace(180, s, nullptr);
        ZKNTrace(181, how, nullptr);
    }
    return PlainCall(s, err, 189, [&](const Routines& r, int socket) {
        if (!r._dllshutdown) return *err = ERR_NO_ROUTINE, -1;
        return r._dllshutdown(socket, how, err);
    });
}

extern "C" int _fcntl(int s, int cmd, int arg, int* err) {
    err = ErrCell(err);
    if (Tracing(TRACE_CALLS)) {
        ZKNTrace(190, s, nullptr);
        ZKNTrace(191, cmd, nullptr);
        ZKNTrace(192, arg, nullptr);
    }
    return PlainCall(s, err, 199, [&](const Routines& r, int socket) {
        if (!r._dllfcntl) return *err = ERR_NO_ROUTINE, -1;
        return r._dllfcntl(socket, cmd, arg, err);
    });
}

extern "C" int _getsockopt(int s, int level, int optname, char* optval, int* optlen, int* err) {
    err = ErrCell(err);
    if (Tracing(TRACE_CALLS)) ZKNTrace(270, s, nullptr);
    return PlainCall(s, err, 279, [&](const Routines& r, int socket) {
        if (!r._dllgetsockopt) return *err = ERR_NO_ROUTINE, -1;
        return r._dllgetsockopt(socket, level, optname, optval, optlen, err);
    });
}

extern "C" int _setsockopt(int s, int level, int optname, const char* optval, int optlen, int* err) {
    err = ErrCell(err);
    if (Tracing(TRACE_CALLS)) {
        ZKNTrace(200, s, nullptr);
        ZKNTrace(201, optname, nullptr);
        ZKNTrace(202, optlen, nullptr);
        // Only the first byte of the value is traced, as a signed number.
        if (optval && optlen != 0) ZKNTrace(203, static_cast<signed char>(optval[0]), nullptr);
    }
    return PlainCall(s, err, 209, [&](const Routines& r, int socket) {
        // Without a value: {1, 0} for the linger option, else a zero, never
        // read beyond this block whatever length the client gave.
        unsigned char value[16] = {};
        const char* passed = optval;
        // A length of 0 is sent as 4. With no value, the 16-byte block is passed and the length is
        // cut to 16. For example, NULL with optlen 0 passes 4 zero bytes, and NULL with optlen 100
        // passes 16.
        int length = optlen == 0 ? 4 : optlen;
        if (!optval) {
            if (optname == ZKN_SO_LINGER) value[0] = 1;
            passed = reinterpret_cast<const char*>(value);
            if (length > int(sizeof value)) length = sizeof value;
        }
        if (!r._dllsetsockopt) return *err = ERR_NO_ROUTINE, -1;
        return r._dllsetsockopt(socket, level, optname, passed, length, err);
    });
}

namespace {

// Shared by _getsockname and _getpeername; slot picks the routine, both having the same signature.
int NameCall(int s, sockaddr* addr, int* addrlen, int* err, int entryLine, int exitLine,
             ZKN_dllgetsockname Routines::*slot) {
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(entryLine, s, nullptr);
    int result = -1;
    int socket = s;
    // The client's room is taken before the transport or the mapping rewrites *addrlen, so the
    // exit trace reads no more than the caller's buffer.
    int room = addrlen ? *addrlen : 0;
    ThreadRegistration* registration = FindRegistration(0, nullptr, 0, &socket);
    if (!registration) {
        *err = ZKN_ENOTSOCK;
    } else if (!addr || !addrlen || *addrlen == 0) {
        *err = ZKN_EFAULT;
    } else {
        Incoming in(registration, addr, addrlen, false);
        *err = 0;
        if (auto fn = registration->record->routines.*slot; !fn) *err = ERR_NO_ROUTINE;
        else result = fn(socket, in.address, in.length, err);
        // Only a name the transport gave is translated.
        if (result == 0) in.MapBack(registration, err);
    }
    if (calls) {
        ZKNTraceExit(exitLine, result, *err);
        // Traces the client's buffer after translation, with the length as finally reported.
        if (result == 0) TraceAddress(addr, *addrlen, room);
    }
    return result;
}

}  // namespace

extern "C" int _getsockname(int s, struct sockaddr* addr, int* addrlen, int* err) {
    err = ErrCell(err);
    // 260 and 269 are its entry and exit trace lines.
    return NameCall(s, addr, addrlen, err, 260, 269, &Routines::_dllgetsockname);
}

extern "C" int _getpeername(int s, struct sockaddr* addr, int* addrlen, int* err) {
    err = ErrCell(err);
    // 250 and 259 are its entry and exit trace lines.
    return NameCall(s, addr, addrlen, err, 250, 259, &Routines::_dllgetpeername);
}
