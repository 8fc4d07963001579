// Socket options and the descriptor flags, from the BSD numbers of the layer
// to Linux's.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tcpxport.h"

using namespace tcpxport;

namespace {

// Int passes a 32-bit value straight through, Linger packs two 16-bit words, UseLoopback is
// accepted with no Linux option behind it, and Error converts SO_ERROR's errno to a cell.
enum class Kind { Int, Linger, UseLoopback, Error };

struct Option {
    int level, name;     // as the layer numbers them
    int linuxLevel, linuxName;
    Kind kind;
    // Read-only options are found by get but refused by set with kENOPROTOOPT.
    bool settable;
};

constexpr Option kOptions[] = {
    {ZKN_SOL_SOCKET, ZKN_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR, Kind::Int, true},
    {ZKN_SOL_SOCKET, ZKN_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, Kind::Int, true},
    {ZKN_SOL_SOCKET, 0x0010, SOL_SOCKET, SO_DONTROUTE, Kind::Int, true},
    {ZKN_SOL_SOCKET, ZKN_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST, Kind::Int, true},
    {ZKN_SOL_SOCKET, ZKN_SO_USELOOPBACK, 0, 0, Kind::UseLoopback, true},
    {ZKN_SOL_SOCKET, ZKN_SO_LINGER, SOL_SOCKET, SO_LINGER, Kind::Linger, true},
    {ZKN_SOL_SOCKET, ZKN_SO_OOBINLINE, SOL_SOCKET, SO_OOBINLINE, Kind::Int, true},
    {ZKN_SOL_SOCKET, ZKN_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF, Kind::Int, true},
    {ZKN_SOL_SOCKET, ZKN_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF, Kind::Int, true},
    {ZKN_SOL_SOCKET, ZKN_SO_ERROR, SOL_SOCKET, SO_ERROR, Kind::Error, false},
    {ZKN_SOL_SOCKET, ZKN_SO_TYPE, SOL_SOCKET, SO_TYPE, Kind::Int, false},
    {ZKN_IPPROTO_TCP, ZKN_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, Kind::Int, true},
};

// Both level and name must match; an unknown pair gives null.
const Option* Find(int level, int name) {
    for (const auto& o : kOptions)
        if (o.level == level && o.name == name) return &o;
    return nullptr;
}

}  // namespace

extern "C" {

// Checks run in order: bad socket kENOTSOCK, negative optlen kEINVAL, unknown or read-only option
// kENOPROTOOPT, then null or short value kEFAULT; bytes past the first four are not read.
int _dllsetsockopt(int s, int level, int optname, const char* optval, int optlen, int* err) {
    int fd = Fd(s, err);
    if (fd < 0) return -1;
    if (optlen < 0) return FailWith(err, kEINVAL);
    const Option* o = Find(level, optname);
    if (!o || !o->settable) return FailWith(err, kENOPROTOOPT);
    // Every value is at least one 32-bit word (the linger option two 16-bit ones).
    if (!optval || optlen < 4) return FailWith(err, kEFAULT);
    switch (o->kind) {
    // Accepted and dropped; nothing is set on the descriptor.
    case Kind::UseLoopback:
        return 0;
    case Kind::Linger: {
        uint16_t words[2];
        // The first word is on or off and the second is the linger time, e.g. words 1 and 30
        // become l_onoff 1 and l_linger 30.
        memcpy(words, optval, sizeof words);
        linger l{words[0] != 0, words[1]};
        return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : Fail(err);
    }
    default: {
        int32_t v;
        memcpy(&v, optval, sizeof v);
        int value = v;
        return ::setsockopt(fd, o->linuxLevel, o->linuxName, &value, sizeof value) == 0 ? 0 : Fail(err);
    }
    }
}

int _dllgetsockopt(int s, int level, int optname, char* optval, int* optlen, int* err) {
    int fd = Fd(s, err);
    if (fd < 0) return -1;
    // There is no settable check here, so read-only options such as the error and type can be
    // read.
    const Option* o = Find(level, optname);
    if (!o) return FailWith(err, kENOPROTOOPT);
    if (!optval || !optlen) return FailWith(err, kEFAULT);
    if (*optlen < 0) return FailWith(err, kEINVAL);
    if (*optlen < 4) return FailWith(err, kEFAULT);
    int32_t out = 0;
    switch (o->kind) {
    // Always reads back as zero.
    case Kind::UseLoopback:
        break;
    case Kind::Linger: {
        linger l{};
        socklen_t len = sizeof l;
        if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) != 0) return Fail(err);
        // Packed back into the two words that set reads, so l_linger keeps only its low 16 bits.
        uint16_t words[2] = {uint16_t(l.l_onoff != 0), uint16_t(l.l_linger)};
        memcpy(&out, words, sizeof out);
        break;
    }
    default: {
        int value = 0;
        socklen_t len = sizeof value;
        if (::getsockopt(fd, o->linuxLevel, o->linuxName, &value, &len) != 0) return Fail(err);
        // A pending socket error is given as the layer's cell; zero stays zero.
        out = o->kind == Kind::Error && value != 0 ? ErrorCell(value) : value;
        break;
    }
    }
    // Exactly four bytes are written whatever room the caller gave, and optlen reports 4.
    memcpy(optval, &out, sizeof out);
    *optlen = sizeof out;
    return 0;
}

int _dllfcntl(int s, int cmd, int arg, int* err) {
    int fd = Fd(s, err);
    if (fd < 0) return -1;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return Fail(err);
    // Only the non-blocking bit is shown, in the layer's numbering; SETFL changes just that bit
    // and keeps every other Linux flag.
    if (cmd == ZKN_F_GETFL) return (flags & O_NONBLOCK) ? ZKN_O_NONBLOCK : 0;
    if (cmd != ZKN_F_SETFL) return FailWith(err, kEINVAL);
    flags = (arg & ZKN_O_NONBLOCK) ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : Fail(err);
}

}  // extern "C"
