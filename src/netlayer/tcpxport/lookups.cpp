// Host, protocol and service look-ups: getaddrinfo, getnameinfo and the
// re-entrant database calls, each answer kept in the calling thread's own
// storage until its next look-up of that kind.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tcpxport.h"

using namespace tcpxport;

namespace {

// Longer names are no host names; the resolver is not asked.
constexpr size_t kMaxHostName = 255;
// At most this many distinct IPv4 addresses go into a host answer; later entries of the resolver's
// list are not read.
constexpr size_t kMaxAddresses = 35;

// A list of texts as a NULL-ended array of pointers into them.
struct TextList {
    // Pointers built by Make point into these strings, so the array it returns is valid only until
    // texts change or Make runs again, which rebuilds it from scratch.
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    char** Make() {
        pointers.clear();
        for (auto& t : texts) pointers.push_back(t.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// A thread's last host answer: host points into name, aliases and addressList, and addressList
// points into addresses, each of them four raw address bytes.
struct HostAnswer {
    zkn_hostent host{};
    std::string name;
    TextList aliases;
    std::vector<std::string> addresses;
    std::vector<char*> addressList;
};

struct ProtoAnswer {
    zkn_protoent proto{};
    std::string name;
    TextList aliases;
};

struct ServAnswer {
    zkn_servent serv{};
    std::string name, protoName;
    TextList aliases;
};

thread_local HostAnswer t_host;
thread_local ProtoAnswer t_proto;
thread_local ServAnswer t_serv;

// EAI_MEMORY gives 55, the cell ErrorCell gives for ENOMEM; EAI_SYSTEM goes through errno, and any
// code not listed gives kNO_RECOVERY.
int AddrInfoError(int rc) {
    switch (rc) {
    case EAI_NONAME: return kHOST_NOT_FOUND;
    case EAI_AGAIN: return kTRY_AGAIN;
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return kNO_DATA;
    case EAI_MEMORY: return 55;
    case EAI_SYSTEM: return ErrorCell(errno);
    default: return kNO_RECOVERY;
    }
}

zkn_hostent* MakeHost(std::string name, const std::vector<std::string>& addresses) {
    HostAnswer& h = t_host;
    h.name = std::move(name);
    h.aliases.texts.clear();
    // Addresses are copied before addressList is built, because its pointers go into h.addresses'
    // own strings; the alias list is always empty.
    h.addresses = addresses;
    h.addressList.clear();
    for (auto& a : h.addresses) h.addressList.push_back(a.data());
    h.addressList.push_back(nullptr);
    h.host.h_name = h.name.data();
    h.host.h_aliases = h.aliases.Make();
    h.host.h_addrtype = ZKN_AF_INET;
    h.host.h_length = 4;
    h.host.h_addr_list = h.addressList.data();
    return &h.host;
}

zkn_hostent* HostByName(const char* name, int* err) {
    if (!name) return FailWith(err, kEFAULT), nullptr;
    if (strnlen(name, kMaxHostName + 1) > kMaxHostName) return FailWith(err, kHOST_NOT_FOUND), nullptr;
    // Asking for IPv4 stream entries only means each address comes once rather than once per
    // socket type, and only the first entry carries the canonical name.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0) return FailWith(err, AddrInfoError(rc)), nullptr;
    // Copied before freeaddrinfo, which frees ai_canonname; with no canonical name the asked name
    // stands in its place.
    std::string canonical = list->ai_canonname ? list->ai_canonname : name;
    std::vector<std::string> addresses;
    for (addrinfo* a = list; a && addresses.size() < kMaxAddresses; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
        auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        std::string bytes(reinterpret_cast<const char*>(&in->sin_addr), 4);
        bool seen = false;
        for (auto& b : addresses) seen = seen || b == bytes;
        if (!seen) addresses.push_back(bytes);
    }
    freeaddrinfo(list);
    if (addresses.empty()) return FailWith(err, kNO_DATA), nullptr;
    return MakeHost(canonical, addresses);
}

// A re-entrant database call, retried with a larger buffer while it says so.
template <class Record, class Call>
bool Lookup(Record& record, std::vector<char>& buffer, Call call) {
    // Starts at 1024 bytes and doubles on each ERANGE up to 1 MiB, ten doublings; an ERANGE at
    // that size, or rc 0 with a null result for not found, gives false. The record's strings point
    // into buffer, so buffer must outlive their copying.
    buffer.resize(1024);
    for (;;) {
        Record* result = nullptr;
        int rc = call(&record, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && result;
    }
}

void CopyAliases(TextList& list, char** aliases) {
    list.texts.clear();
    // A null alias array gives an empty list.
    for (size_t i = 0; aliases && aliases[i]; ++i) list.texts.emplace_back(aliases[i]);
}

zkn_protoent* MakeProto(const protoent& p) {
    ProtoAnswer& a = t_proto;
    a.name = p.p_name ? p.p_name : "";
    CopyAliases(a.aliases, p.p_aliases);
    a.proto.p_name = a.name.data();
    a.proto.p_aliases = a.aliases.Make();
    a.proto.p_proto = int16_t(p.p_proto);
    return &a.proto;
}

zkn_servent* MakeServ(const servent& s) {
    ServAnswer& a = t_serv;
    a.name = s.s_name ? s.s_name : "";
    a.protoName = s.s_proto ? s.s_proto : "";
    CopyAliases(a.aliases, s.s_aliases);
    a.serv.s_name = a.name.data();
    a.serv.s_aliases = a.aliases.Make();
    a.serv.s_port = uint16_t(s.s_port);  // already in network byte order
    a.serv.s_proto = a.protoName.data();
    return &a.serv;
}

// True with err set on bad input: null is kEFAULT and over 255 characters is kNO_DATA, not
// HostByName's kHOST_NOT_FOUND.
bool BadText(const char* text, int* err) {
    if (!text) return FailWith(err, kEFAULT), true;
    if (strnlen(text, kMaxHostName + 1) > kMaxHostName) return FailWith(err, kNO_DATA), true;
    return false;
}

}  // namespace

extern "C" {

// A negative len is kEINVAL even with a null name. gethostname gets one byte less than the zeroed
// host, so the text stays zero-ended; the caller needs room for it plus the zero, e.g. len 4 for
// box, or else gets kEFAULT.
int _dllgethostname(char* name, int len, int* err) {
    if (len < 0) return FailWith(err, kEINVAL);
    if (!name) return FailWith(err, kEFAULT);
    char host[kMaxHostName + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return Fail(err);
    size_t n = strlen(host) + 1;
    if (n > size_t(len)) return FailWith(err, kEFAULT);
    memcpy(name, host, n);
    return 0;
}

zkn_hostent* _dllgethostbyname(const char* name, int* err) { return HostByName(name, err); }

zkn_hostent* _dllpgethostbyname(const char* name, int* err) { return HostByName(name, err); }

// Checked in this order: null address kEFAULT, negative length kEINVAL, other family
// kEAFNOSUPPORT, under four bytes kEFAULT; only four bytes are read, and they become the answer's
// one address.
zkn_hostent* _dllgethostbyaddr(const char* addr, int len, int type, int* err) {
    if (!addr) return FailWith(err, kEFAULT), nullptr;
    if (len < 0) return FailWith(err, kEINVAL), nullptr;
    if (type != ZKN_AF_INET) return FailWith(err, kEAFNOSUPPORT), nullptr;
    if (len < 4) return FailWith(err, kEFAULT), nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    memcpy(&a.sin_addr, addr, 4);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address with no name an error rather than numeric text.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) return FailWith(err, AddrInfoError(rc)), nullptr;
    return MakeHost(host, {std::string(addr, 4)});
}

zkn_protoent* _dllgetprotobyname(const char* name, int* err) {
    if (BadText(name, err)) return nullptr;
    protoent p;
    std::vector<char> buf;
    if (!Lookup(p, buf, [&](protoent* r, char* b, size_t n, protoent** out) { return getprotobyname_r(name, r, b, n, out); }))
        return FailWith(err, kNO_DATA), nullptr;
    return MakeProto(p);
}

zkn_protoent* _dllgetprotobynumber(int number, int* err) {
    protoent p;
    std::vector<char> buf;
    if (!Lookup(p, buf, [&](protoent* r, char* b, size_t n, protoent** out) { return getprotobynumber_r(number, r, b, n, out); }))
        return FailWith(err, kNO_DATA), nullptr;
    return MakeProto(p);
}

// A null proto is passed on, which getservbyname_r takes as any protocol; a given proto is checked
// like name.
zkn_servent* _dllgetservbyname(const char* name, const char* proto, int* err) {
    if (BadText(name, err) || (proto && BadText(proto, err))) return nullptr;
    servent s;
    std::vector<char> buf;
    if (!Lookup(s, buf, [&](servent* r, char* b, size_t n, servent** out) { return getservbyname_r(name, proto, r, b, n, out); }))
        return FailWith(err, kNO_DATA), nullptr;
    return MakeServ(s);
}

zkn_servent* _dllgetservbyport(int port, const char* proto, int* err) {
    if (proto && BadText(proto, err)) return nullptr;
    servent s;
    std::vector<char> buf;
    if (!Lookup(s, buf, [&](servent* r, char* b, size_t n, servent** out) { return getservbyport_r(port, proto, r, b, n, out); }))
        return FailWith(err, kNO_DATA), nullptr;
    return MakeServ(s);
}

}  // extern "C"
