// Host, protocol and service look-ups through the current network's module,
// with host records and addresses translated by its mapping library when the
// registration's mapping is on.
#include <algorithm>
#include <cstring>
#include <string>

#include "binding.h"
#include "globals.h"

namespace netlayer {

namespace {

// Mapped host records land in the thread's own host buffer; the last host
// result is the thread's too.
thread_local zkn_hostent_copy t_hostBuffer;
// Set by each _gethostbyname on this thread and only traced, on the next call.
thread_local const zkn_hostent* t_lastHost;

// A host record whose address list points at its own address bytes.
void Prepare(zkn_hostent_copy& buffer) {
    // Zeroes the whole buffer, then makes the address list point at the buffer's own address
    // bytes. A copy of a prepared buffer would still point into the original.
    memset(&buffer, 0, sizeof buffer);
    buffer.host.h_addr_list = buffer.addresses;
    buffer.addresses[0] = buffer.addressBytes[0];
}

// An address as the trace shows it: at most len of its bytes are read.
std::string AddressText(const ThreadRegistration* r, const char* address, int len) {
    // Copies at most 4 bytes for dotted networks and 2 otherwise; the rest stay zero. For DECnet
    // the two bytes become the address word, low byte first: bytes 0x05 0x04 give word 0x0405, so
    // area 1 and node 5, shown as "1.5". The text is written to the thread's _inet_ntoa buffer,
    // replacing the last one.
    unsigned char b[4] = {};
    if (address && len > 0) memcpy(b, address, size_t(std::min(len, Dotted(r) ? 4 : 2)));
    uint32_t value;
    if (Dotted(r)) memcpy(&value, b, sizeof value);
    else value = 2u | (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 24);
    const char* text = _inet_ntoa(value);
    return text ? text : "";
}

// The module's host record translated into the thread's host buffer.
zkn_hostent* MapHostent(const ThreadRegistration* r, zkn_hostent* result, int* err) {
    // Returns the module's record unchanged when it is null or mapping is off. Otherwise the
    // mapping entry translates it into the thread's buffer, which the next mapped call on this
    // thread overwrites. A failed translation gives nullptr, with err as the entry left it.
    if (!result || r->mappingMode != 1) return result;
    Prepare(t_hostBuffer);
    int length = sizeof t_hostBuffer;
    if (r->record->mappingEntry(MAP_HOSTENT, result, 0, &t_hostBuffer, &length, err) != 0) return nullptr;
    return &t_hostBuffer.host;
}

// Keeps only the low bits of the pointer, used just as a trace value.
int Int(const void* p) { return int(reinterpret_cast<uintptr_t>(p)); }

const char* Text(const char* s) { return s ? s : ""; }

}  // namespace

}  // namespace netlayer

using namespace netlayer;

// err is cleared before the module call, so a module without this routine gives -1 with err 0.
extern "C" int _gethostname(char* name, int len, int* err) {
    err = ErrCell(err);
    ThreadRegistration* r = CurrentRegistration();
    if (!r) {
        *err = ERR_NOT_REGISTERED;
        return -1;
    }
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(322, len, nullptr);
    *err = 0;
    auto fn = r->record->routines._dllgethostname;
    int result = fn ? fn(name, len, err) : -1;
    if (calls) {
        // No further than the buffer reaches, ended or not.
        if (name) ZKNTrace(323, 0, std::string(name, len > 0 ? strnlen(name, size_t(len)) : 0).c_str());
        ZKNTraceExit(324, result, *err);
    }
    return result;
}

// Unlike _pgethostbyname, the module's record is returned untranslated.
extern "C" zkn_hostent* _gethostbyname(const char* name, int* err) {
    err = ErrCell(err);
    ThreadRegistration* r = CurrentRegistration();
    if (!r) {
        *err = ERR_NOT_REGISTERED;
        return nullptr;
    }
    bool calls = Tracing(TRACE_CALLS);
    if (calls) {
        ZKNTrace(70, 0, Text(name));
        ZKNTrace(71, Int(t_lastHost), nullptr);
    }
    auto fn = r->record->routines._dllgethostbyname;
    zkn_hostent* result = fn ? fn(name, err) : nullptr;
    if (calls) {
        ZKNTrace(79, Int(result), nullptr);
        if (!result) ZKNTrace(3, *err, nullptr);
    }
    t_lastHost = result;
    return result;
}

// A null name is refused with ZKN_EINVAL before the module is called. The trace shows the first
// address: from the address list on dotted networks, otherwise from the record read as a node
// record, 2 bytes.
extern "C" zkn_hostent* _pgethostbyname(const char* name, int* err) {
    err = ErrCell(err);
    ThreadRegistration* r = CurrentRegistration();
    if (!r) {
        *err = ERR_NOT_REGISTERED;
        return nullptr;
    }
    if (!name) {
        *err = ZKN_EINVAL;
        return nullptr;
    }
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(70, 0, name);
    *err = 0;
    auto fn = r->record->routines._dllpgethostbyname;
    zkn_hostent* result = MapHostent(r, fn ? fn(name, err) : nullptr, err);
    if (calls) {
        if (!result) {
            ZKNTrace(3, *err, nullptr);
        } else if (Dotted(r)) {
            const char* first = result->h_addr_list ? result->h_addr_list[0] : nullptr;
            ZKNTrace(6, 0, first ? AddressText(r, first, result->h_length).c_str() : "");
        } else {
            const char* node = reinterpret_cast<const zkn_nodeent*>(result)->n_addr;
            ZKNTrace(6, 0, node ? AddressText(r, node, 2).c_str() : "");
        }
    }
    return result;
}

// With mapping on and an address that fits, the address is first translated by MAP_HOSTADDR. The
// translated type, length and bytes are used only when the entry succeeds and its first address
// fits in mapped; otherwise the caller's address goes to the module. The result is then mapped
// back by MapHostent.
extern "C" zkn_hostent* _gethostbyaddr(const char* address, int len, int type, int* err) {
    err = ErrCell(err);
    ThreadRegistration* r = CurrentRegistration();
    if (!r) {
        *err = ERR_NOT_REGISTERED;
        return nullptr;
    }
    if (!address) {
        *err = ZKN_EINVAL;
        return nullptr;
    }
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(310, 0, AddressText(r, address, len).c_str());
    *err = 0;
    zkn_hostent_copy in, out;
    char mapped[sizeof out.addressBytes];
    if (r->mappingMode == 1 && len >= 0 && size_t(len) <= sizeof in.addressBytes) {
        Prepare(in);
        Prepare(out);
        in.host.h_addrtype = int16_t(type);
        in.host.h_length = int16_t(len);
        memcpy(in.addressBytes, address, size_t(len));
        // The translation holds only when its address fits where it was asked for.
        if (r->record->mappingEntry(MAP_HOSTADDR, &in, 0, &out, nullptr, err) == 0 && out.host.h_addr_list &&
            out.host.h_addr_list[0] && out.host.h_length >= 0 && size_t(out.host.h_length) <= sizeof mapped) {
            type = out.host.h_addrtype;
            len = out.host.h_length;
            // The size check above bounds this copy, wherever the entry's address pointer leads.
            memcpy(mapped, out.host.h_addr_list[0], size_t(len));
            address = mapped;
        }
    }
    auto fn = r->record->routines._dllgethostbyaddr;
    zkn_hostent* result = MapHostent(r, fn ? fn(address, len, type, err) : nullptr, err);
    if (calls) {
        if (!result) ZKNTrace(3, *err, nullptr);
        else ZKNTrace(311, 0, Text(result->h_name));
    }
    return result;
}

namespace {

// The other look-ups: no mapping, a line before and a line after.
template <class Record, class Call, class After>
Record* Lookup(int* err, int lineBefore, int value, const char* text, Call call, After after) {
    // The shared path of the remaining look-ups: call gets the module's routines and returns a
    // record or nullptr, and after traces a success. err must not be null, which callers ensure
    // through ErrCell.
    ThreadRegistration* r = CurrentRegistration();
    if (!r) {
        *err = ERR_NOT_REGISTERED;
        return nullptr;
    }
    bool calls = Tracing(TRACE_CALLS);
    if (calls) ZKNTrace(lineBefore, value, text);
    *err = 0;
    Record* result = call(r->record->routines);
    if (calls) {
        if (!result) ZKNTrace(3, *err, nullptr);
        else after(result);
    }
    return result;
}

}  // namespace

extern "C" zkn_protoent* _getprotobyname(const char* name, int* err) {
    err = ErrCell(err);
    return Lookup<zkn_protoent>(
        err, 314, 0, Text(name),
        [&](const Routines& rt) { return rt._dllgetprotobyname ? rt._dllgetprotobyname(name, err) : nullptr; },
        [](zkn_protoent* p) { ZKNTrace(315, p->p_proto, nullptr); });
}

extern "C" zkn_protoent* _getprotobynumber(int number, int* err) {
    err = ErrCell(err);
    return Lookup<zkn_protoent>(
        err, 316, number, nullptr,
        [&](const Routines& rt) { return rt._dllgetprotobynumber ? rt._dllgetprotobynumber(number, err) : nullptr; },
        [](zkn_protoent* p) { ZKNTrace(317, 0, Text(p->p_name)); });
}

// The port is traced in host order.
extern "C" zkn_servent* _getservbyname(const char* name, const char* proto, int* err) {
    err = ErrCell(err);
    return Lookup<zkn_servent>(
        err, 318, 0, Text(name),
        [&](const Routines& rt) { return rt._dllgetservbyname ? rt._dllgetservbyname(name, proto, err) : nullptr; },
        [](zkn_servent* s) { ZKNTrace(319, ntohs(s->s_port), nullptr); });
}

// The port goes to the module as given and is traced in host order.
extern "C" zkn_servent* _getservbyport(int port, const char* proto, int* err) {
    err = ErrCell(err);
    return Lookup<zkn_servent>(
        err, 320, ntohs(uint16_t(port)), nullptr,
        [&](const Routines& rt) { return rt._dllgetservbyport ? rt._dllgetservbyport(port, proto, err) : nullptr; },
        [](zkn_servent* s) { ZKNTrace(321, 0, Text(s->s_name)); });
}
