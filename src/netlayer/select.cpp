// _select across transports: each pass takes the network of the first
// descriptor still pending, asks that network's module about all of its
// pending descriptors at once and maps the ready sockets back.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "binding.h"
#include "globals.h"

namespace netlayer {

namespace {

bool IsSet(const zkn_fd_set& set, int i) { return (set.fds_bits[i / 32] >> (i % 32)) & 1u; }
void Set(zkn_fd_set& set, int i) { set.fds_bits[i / 32] |= 1u << (i % 32); }
void Clear(zkn_fd_set& set, int i) { set.fds_bits[i / 32] &= ~(1u << (i % 32)); }

// A client that polls the same read descriptors and finds nothing is traced
// with one folding line per call. Only the first word of a set counts.
struct SelectTrace {
    std::mutex lock;
    bool repeat = false;
    bool quietEnd = false;  // the last traced call ended with an empty first read word
    zkn_fd_set lastRead{};
};

SelectTrace& TraceState() {
    static SelectTrace* t = new SelectTrace;
    return *t;
}

void TraceSets(const zkn_fd_set* r, const zkn_fd_set* w, const zkn_fd_set* e) {
    if (r) ZKNTraceLongHex(131, int32_t(r->fds_bits[0]));
    if (w) ZKNTraceLongHex(132, int32_t(w->fds_bits[0]));
    if (e) ZKNTraceLongHex(133, int32_t(e->fds_bits[0]));
}

// The lowest descriptor asked for in this set that holds the socket on this
// transport record.
int DescriptorOf(const TransportRecord* record, int socket, const zkn_fd_set& asked, int nfds) {
    for (int d = 0; d < nfds; ++d) {
        if (!IsSet(asked, d)) continue;
        const DescriptorSlot& slot = g_descriptorTable.slots[d];
        ThreadRegistration* registration = slot.registration.load(std::memory_order_acquire);
        if (registration && registration->record == record && slot.socket.load(std::memory_order_relaxed) == socket)
            return d;
    }
    return -1;
}

}  // namespace

}  // namespace netlayer

using namespace netlayer;

extern "C" int _select(int nfds, zkn_fd_set* readfds, zkn_fd_set* writefds, zkn_fd_set* exceptfds,
                       zkn_timeval* timeout, int* err) {
    err = ErrCell(err);
    bool calls = Tracing(TRACE_CALLS);
    SelectTrace& st = TraceState();
    std::unique_lock traceLock(st.lock, std::defer_lock);
    if (calls) {
        traceLock.lock();
        uint32_t read0 = readfds ? readfds->fds_bits[0] : 0;
        if (st.repeat && read0 != st.lastRead.fds_bits[0]) st.repeat = false;
        if (!st.repeat) ZKNTrace(130, nfds, nullptr);
        else ZKNTraceLongHex(141, int32_t(st.lastRead.fds_bits[0]));
        traceLock.unlock();
    }
    if (nfds < 0 || nfds > kDescriptors) {
        *err = ZKN_EINVAL;
        return -1;
    }
    zkn_fd_set noRead{}, noWrite{}, noExcept{};
    zkn_fd_set* sets[3] = {readfds ? readfds : &noRead, writefds ? writefds : &noWrite,
                           exceptfds ? exceptfds : &noExcept};
    // What was asked for, and what is still pending.
    zkn_fd_set asked[3] = {*sets[0], *sets[1], *sets[2]};
    zkn_fd_set pending[3] = {*sets[0], *sets[1], *sets[2]};
    zkn_timeval zero{};
    if (calls) traceLock.lock();
    if (!timeout) {
        if (calls && !st.repeat) ZKNTrace(136, 0, nullptr);
        timeout = &zero;
    }
    if (calls) {
        st.repeat = st.quietEnd && sets[0]->fds_bits[0] == st.lastRead.fds_bits[0] && sets[1]->fds_bits[0] == 0 &&
                    sets[2]->fds_bits[0] == 0;
        st.lastRead = *sets[0];
        if (!st.repeat) {
            ZKNTraceLongHex(137, timeout->tv_sec);
            ZKNTraceLongHex(138, timeout->tv_usec);
            ZKNTrace(134, 0, nullptr);
            TraceSets(readfds, writefds, exceptfds);
        }
        traceLock.unlock();
    }

    *err = 0;
    int total = 0;
    int limit = nfds;
    for (;;) {
        zkn_fd_set transport[3] = {};
        ThreadRegistration* pass = nullptr;
        int restart = 0, transportNfds = 0;
        bool took = false;
        for (int i = 0; i < limit; ++i) {
            if (!IsSet(pending[0], i) && !IsSet(pending[1], i) && !IsSet(pending[2], i)) continue;
            int socket = i;
            if (!pass) {
                pass = FindRegistration(0, nullptr, 0, &socket);
                if (!pass) {
                    *err = ZKN_ENOTSOCK;
                    return -1;
                }
            } else if (!FindRegistration(0, pass->netKey, 0, &socket) || socket < 0 || socket >= kDescriptors) {
                // Another network's, or free: left for a later pass.
                restart = i + 1;
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                if (!IsSet(pending[k], i)) continue;
                Set(transport[k], socket);
                Clear(pending[k], i);
                Clear(*sets[k], i);
            }
            transportNfds = std::max(transportNfds, socket + 1);
            took = true;
        }
        if (!took) {
            // Nothing asked for below nfds: the thread's own network is polled.
            pass = CurrentRegistration();
            if (!pass) {
                *err = ZKN_ENOTSOCK;
                return -1;
            }
        }
        TransportRecord* record = pass->record;
        auto fn = record->routines._dllselect;
        if (!fn) {
            *err = ERR_NO_ROUTINE;
            return -1;
        }
        int r = fn(transportNfds, &transport[0], &transport[1], &transport[2], timeout, err);
        if (r > 0) {
            int handled = 0;
            for (int h = 0; handled < r && h < kDescriptors; ++h) {
                bool ready[3] = {IsSet(transport[0], h), IsSet(transport[1], h), IsSet(transport[2], h)};
                if (!ready[0] && !ready[1] && !ready[2]) continue;
                // Only what was asked for comes back, and nothing at or above nfds.
                for (int k = 0; k < 3; ++k)
                    if (int d = ready[k] ? DescriptorOf(record, h, asked[k], nfds) : -1; d >= 0) Set(*sets[k], d);
                ++handled;
            }
            total += r;
        }
        if (r < 0) {
            total = -1;
            break;
        }
        if (!restart) break;
        limit = restart;
    }

    if (calls) {
        std::lock_guard guard(st.lock);
        uint32_t read0 = sets[0]->fds_bits[0];
        if (!st.repeat || read0 != 0) {
            ZKNTrace(135, 0, nullptr);
            TraceSets(readfds, writefds, exceptfds);
        }
        if (read0 == 0) {
            st.quietEnd = true;
        } else {
            st.repeat = false;
            st.quietEnd = false;
        }
        if (!st.repeat) ZKNTraceExit(149, total, *err);
    }
    return total;
}
