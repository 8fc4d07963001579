// _dllselect over poll(): the module's sockets 0 to nfds - 1, readiness as
// Linux's select reports it, the timeout kept across interruptions.
#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <vector>

#include "tcpxport.h"

using namespace tcpxport;

namespace {

// Bit i%32 of 32-bit word i/32, e.g. socket 37 is bit 5 of word 1; a null set has no bits, and
// Clear on it does nothing.
bool IsSet(const zkn_fd_set* set, int i) { return set && ((set->fds_bits[i / 32] >> (i % 32)) & 1u); }
void Clear(zkn_fd_set* set, int i) {
    if (set) set->fds_bits[i / 32] &= ~(1u << (i % 32));
}

// Hang-up and error count as readable and error as writable, so a closed or failed socket wakes a
// waiter as Linux's select does.
constexpr short kReadable = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWritable = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short kExceptional = POLLPRI;

}  // namespace

extern "C" int _dllselect(int nfds, zkn_fd_set* r, zkn_fd_set* w, zkn_fd_set* e, zkn_timeval* timeout, int* err) {
    if (nfds < 0 || nfds > kSockets) return FailWith(err, kEINVAL);
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return FailWith(err, kEINVAL);
    std::vector<pollfd> polls;
    std::vector<int> sockets;
    for (int s = 0; s < nfds; ++s) {
        short events = (IsSet(r, s) ? POLLIN : 0) | (IsSet(w, s) ? POLLOUT : 0) | (IsSet(e, s) ? POLLPRI : 0);
        // Sockets with no bit in any set are skipped; a set bit on a socket with no descriptor
        // ends the call with kENOTSOCK before any wait.
        if (!events) continue;
        int fd = Fd(s, err);
        if (fd < 0) return -1;
        polls.push_back({fd, events, 0});
        sockets.push_back(s);
    }
    using Clock = std::chrono::steady_clock;
    bool forever = !timeout;
    // The deadline is fixed once, so a retry waits only the time left; 1 s and 500 us gives a
    // first wait of 1001 ms, rounded up so poll never returns before the deadline.
    auto deadline = Clock::now();
    if (timeout)
        deadline += std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
    int n;
    for (;;) {
        int ms = -1;
        if (!forever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
        }
        n = ::poll(polls.data(), polls.size(), ms);
        if (n < 0 && errno == EINTR) continue;
        // A wait longer than poll() takes goes on to the deadline.
        if (n == 0 && !forever && Clock::now() < deadline) continue;
        break;
    }
    if (n < 0) return Fail(err);
    // Each ready set membership counts once, so a socket ready to read and write adds 2; requested
    // bits that are not ready are cleared and unrequested ones are left as they are.
    int count = 0;
    for (size_t i = 0; i < polls.size(); ++i) {
        int s = sockets[i];
        short got = polls[i].revents;
        if (polls[i].events & POLLIN) {
            if (got & kReadable) ++count;
            else Clear(r, s);
        }
        if (polls[i].events & POLLOUT) {
            if (got & kWritable) ++count;
            else Clear(w, s);
        }
        if (polls[i].events & POLLPRI) {
            if (got & kExceptional) ++count;
            else Clear(e, s);
        }
    }
    return count;
}
