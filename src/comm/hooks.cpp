// Event hooks with their default watch sets, the agent hooks, and the small
// platform shims of the library.
#include <stdarg.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "comm/comm.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/net.h"

namespace {

// ---- agent hooks ----
// A plain sleep that still blocks in the kernel; 0 gives way.
// Without cooperative threads a sleep of 0 has nobody to give way to.
void default_thr_sleep(int seconds) {
    // Zero and negative values return at once; positive seconds are scaled to the millisecond
    // argument of sleep_ms, so 3 becomes 3000.
    if (seconds > 0) plat::sleep_ms(seconds * 1000);
}
// The default does nothing; comm_add_received calls through to it until an agent hook replaces it.
void default_add_received(int) {}
int default_close(int sock) { return plat::net::close(sock); }
// Opens one stream socket and tries ports on any address from *port downward, stopping at 512. On
// success the bound port is written back and the descriptor is returned for the caller to own.
// Only EADDRINUSE moves on to the next port; any other bind error, or running out of ports, closes
// the socket and returns -1.
int default_bind_below(int* port) {
    int fd = plat::net::open_stream();
    if (fd < 0) return -1;
    for (int p = *port; p >= 512; --p) {
        if (plat::net::bind_ipv4(fd, plat::net::ANY_ADDRESS, uint16_t(p)) == 0) {
            *port = p;
            return fd;
        }
        if (errno != EADDRINUSE) break;
    }
    // errno is saved across close so the caller sees the bind failure rather than anything close
    // may set.
    int e = errno;
    plat::net::close(fd);
    errno = e;
    return -1;
}
// Seconds, as read through comm_packet_timeout; deadline_from_now in message.cpp adds them to the
// steady clock.
int default_timeout() { return 600; }

// Each slot is atomic so comm_set_agent_hooks can swap a function while other threads call through
// it. Every slot starts at its default and the setter never stores null, so the agent calls always
// have a target.
struct agent_slots {
    std::atomic<void (*)(int)> thr_sleep{default_thr_sleep};
    std::atomic<void (*)(int)> add_received{default_add_received};
    std::atomic<int (*)(int)> close_linger{default_close};
    std::atomic<int (*)(int*)> bind_below{default_bind_below};
    std::atomic<int (*)()> timeout{default_timeout};
};
agent_slots g_agent;

// ---- event hooks ----
// Replaced by comm_set_hooks while other threads may be calling through them:
// each slot is read and written whole.
struct hook_table {
    std::atomic<comm_init_fn> init{default_init};
    std::atomic<comm_watch_fn> watch_add{default_watch_add};
    std::atomic<comm_watch_fn> watch_remove{default_watch_remove};
    std::atomic<comm_watch_test_fn> watch_test{default_watch_test};
    std::atomic<comm_select_fn> select{default_select};
    std::atomic<comm_wait_readable_fn> wait_readable{default_wait_readable};
    std::atomic<comm_copy_sets_fn> copy_sets{default_copy_sets};
};
hook_table g_hooks;

// The default watch sets are process-wide; every thread changes and reads
// them under this lock (the poll itself runs on a copy, without it).
std::mutex g_watch_mutex;
comm_fd_set g_watch[2];
comm_fd_set g_ready[2];
bool g_watch_init = false;

// The write direction (1) of a pair transport uses its second descriptor; every other case uses
// the main one. A null context gives -1, which every caller treats as nothing to watch.
int watched_fd(comm_context* ctx, int direction) {
    if (!ctx) return -1;
    if (ctx->transport_kind == COMM_TRANSPORT_PAIR && direction == 1) return ctx->second_descriptor;
    return ctx->descriptor;
}

// Microseconds round up so a short wait never becomes zero: {1, 1} gives 1000 + 1 = 1001 ms, and
// {0, 500} gives 1. Negative totals clamp to 0 and large ones to INT_MAX so the int cast cannot
// wrap.
int timeval_ms(const timeval* wait) {
    if (!wait) return -1;
    long long ms = (long long)wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000;
    if (ms < 0) ms = 0;
    if (ms > 0x7fffffff) ms = 0x7fffffff;
    return int(ms);
}

// One process-wide slot, not one per thread: comm_set_error from any thread overwrites it.
std::atomic<int> g_error_slot{0};

}  // namespace

// A null member restores the default for its slot rather than storing null, so a caller can set
// only the hooks it needs.
void comm_set_agent_hooks(const comm_agent_hooks& h) {
    g_agent.thr_sleep = h.thr_sleep ? h.thr_sleep : default_thr_sleep;
    g_agent.add_received = h.misc_add_received ? h.misc_add_received : default_add_received;
    g_agent.close_linger = h.sock_close_linger ? h.sock_close_linger : default_close;
    g_agent.bind_below = h.init_bind_below ? h.init_bind_below : default_bind_below;
    g_agent.timeout = h.bdt_comm_packet_timeout ? h.bdt_comm_packet_timeout : default_timeout;
}

// Cooperative mode is inferred from the sleep hook alone: any replacement counts, and slice_ms in
// message.cpp then caps each wait at one second.
bool comm_cooperative() { return g_agent.thr_sleep.load(std::memory_order_relaxed) != default_thr_sleep; }

// A non-positive timeout from the hook becomes 1 second, so a deadline computed from it always
// lies ahead.
int comm_packet_timeout() {
    int t = g_agent.timeout.load(std::memory_order_relaxed)();
    return t <= 0 ? 1 : t;
}
void comm_thr_sleep(int seconds) { g_agent.thr_sleep.load(std::memory_order_relaxed)(seconds); }
void comm_add_received(int bytes) { g_agent.add_received.load(std::memory_order_relaxed)(bytes); }
int comm_sock_close_linger(int sock) { return g_agent.close_linger.load(std::memory_order_relaxed)(sock); }
int comm_init_bind_below(int* port) { return g_agent.bind_below.load(std::memory_order_relaxed)(port); }

// Unlike comm_set_agent_hooks, the arguments are stored exactly as given and no default is put in
// place of null, so a caller passes every hook.
void comm_set_hooks(comm_init_fn init, comm_watch_fn watch_add, comm_watch_fn watch_remove,
                    comm_watch_test_fn watch_test, comm_select_fn select, comm_wait_readable_fn wait_readable,
                    comm_copy_sets_fn copy_sets) {
    g_hooks.init = init;
    g_hooks.watch_add = watch_add;
    g_hooks.watch_remove = watch_remove;
    g_hooks.watch_test = watch_test;
    g_hooks.select = select;
    g_hooks.wait_readable = wait_readable;
    g_hooks.copy_sets = copy_sets;
}

// Each wrapper loads its slot at call time, so a hook replaced mid-run takes effect on the next
// call.
void hook_init() { g_hooks.init.load()(); }
void hook_watch_add(comm_context* c, int d) { g_hooks.watch_add.load()(c, d); }
void hook_watch_remove(comm_context* c, int d) { g_hooks.watch_remove.load()(c, d); }
int hook_watch_test(comm_context* c, int d) { return g_hooks.watch_test.load()(c, d); }
int hook_select(const timeval* w) { return g_hooks.select.load()(w); }
int hook_wait_readable(comm_context* c, const timeval* w, int* err) { return g_hooks.wait_readable.load()(c, w, err); }
int hook_copy_sets(comm_fd_set* r, comm_fd_set* w, int* err) { return g_hooks.copy_sets.load()(r, w, err); }

// g_watch_init makes repeated calls keep the current watch sets instead of clearing them;
// comm_init reaches this through hook_init.
void default_init() {
    std::lock_guard lock(g_watch_mutex);
    if (g_watch_init) return;
    g_watch_init = true;
    g_watch[0] = comm_fd_set{};
    g_watch[1] = comm_fd_set{};
}

// Directions other than 0 (read) and 1 (write) are ignored. When the set already holds
// COMM_WATCH_MAX descriptors, the add is dropped without any report.
void default_watch_add(comm_context* ctx, int direction) {
    if (direction != 0 && direction != 1) return;
    int fd = watched_fd(ctx, direction);
    if (fd < 0) return;
    std::lock_guard lock(g_watch_mutex);
    comm_fd_set& s = g_watch[direction];
    if (s.count >= COMM_WATCH_MAX) return;
    s.fds[s.count++] = fd;
}

// Removes the first match and shifts the rest down to keep the array dense, because select walks
// only the first count entries. The freed last slot is zeroed.
void default_watch_remove(comm_context* ctx, int direction) {
    if (direction != 0 && direction != 1) return;
    int fd = watched_fd(ctx, direction);
    if (fd < 0) return;
    std::lock_guard lock(g_watch_mutex);
    comm_fd_set& s = g_watch[direction];
    for (uint32_t i = 0; i < s.count; ++i) {
        if (s.fds[i] == fd) {
            std::memmove(&s.fds[i], &s.fds[i + 1], (s.count - i - 1) * sizeof s.fds[0]);
            --s.count;
            s.fds[s.count] = 0;
            return;
        }
    }
}

// Answers from g_ready, the result of the most recent select, not from the watch sets. A context
// without a descriptor reports 1, so the caller goes on to its read or write, and that call
// reports the state.
int default_watch_test(comm_context* ctx, int direction) {
    if (direction != 0 && direction != 1) return 0;
    int fd = watched_fd(ctx, direction);
    if (fd < 0) return 1;
    std::lock_guard lock(g_watch_mutex);
    const comm_fd_set& s = g_ready[direction];
    for (uint32_t i = 0; i < s.count; ++i)
        if (s.fds[i] == fd) return 1;
    return 0;
}

// Copies the watch sets and clears g_ready under the lock, then polls the copy without the lock so
// other threads can change watches meanwhile. Results are written back under the lock afterward.
int default_select(const timeval* wait) {
    plat::net::watch pfd[2 * COMM_WATCH_MAX];
    std::size_t n = 0;
    comm_fd_set watch[2];
    {
        std::lock_guard lock(g_watch_mutex);
        watch[0] = g_watch[0];
        watch[1] = g_watch[1];
        g_ready[0] = comm_fd_set{};
        g_ready[1] = comm_fd_set{};
    }
    // Read entries fill pfd first, then write entries, each in set order; the second pass relies
    // on this order to match pfd[n] with watch[d].fds[i].
    for (int d = 0; d < 2; ++d)
        for (uint32_t i = 0; i < watch[d].count; ++i)
            pfd[n++] = plat::net::watch{watch[d].fds[i], d == 0 ? plat::net::READABLE : plat::net::WRITABLE, 0};
    int r = plat::net::wait_any(std::span(pfd, n), timeval_ms(wait));
    if (r < 0) {
        // An interrupted poll reports 0 ready, the same as a timeout, and leaves g_ready empty.
        if (errno == EINTR) return 0;
        perror("select");
        return -1;
    }
    // Count each ready descriptor once per direction, as select would.
    int ready = 0;
    n = 0;
    std::lock_guard lock(g_watch_mutex);
    for (int d = 0; d < 2; ++d) {
        comm_fd_set& out = g_ready[d];
        // n advances in the loop header even for skipped entries, so it stays aligned with the
        // fill order above.
        for (uint32_t i = 0; i < watch[d].count; ++i, ++n) {
            if (!pfd[n].revents) continue;
            bool seen = false;
            for (uint32_t j = 0; j < out.count; ++j) seen = seen || out.fds[j] == pfd[n].fd;
            if (seen) continue;
            out.fds[out.count++] = pfd[n].fd;
            ++ready;
        }
    }
    return ready;
}

// Returns 1 when ready, 0 when interrupted and -1 with a code otherwise. A timeout is -1 with
// COMM_ERR_TIMED_OUT, not 0. Only the main descriptor is waited on, even for a pair transport.
int default_wait_readable(comm_context* ctx, const timeval* wait, int* err) {
    int fd = ctx ? ctx->descriptor : -1;
    if (fd < 0) {
        if (err) *err = COMM_ERR_SYSTEM;
        return -1;
    }
    short revents = 0;
    int r = plat::net::wait(fd, plat::net::READABLE, timeval_ms(wait), &revents);
    if (r == 0) {
        if (err) *err = COMM_ERR_TIMED_OUT;
        return -1;
    }
    if (r < 0) {
        if (errno == EINTR) return 0;
        if (err) *err = COMM_ERR_SYSTEM;
        return -1;
    }
    // Hang-up and error count as ready: the read that follows reports them.
    if (revents & (plat::net::READABLE | plat::net::HANGUP | plat::net::FAILED)) return 1;
    // Any other reported event is treated as a system error.
    if (err) *err = COMM_ERR_SYSTEM;
    return -1;
}

// Hands out copies of the watch sets, not the ready sets; the return value is the capacity of a
// set.
int default_copy_sets(comm_fd_set* r, comm_fd_set* w, int* err) {
    std::lock_guard lock(g_watch_mutex);
    if (r) *r = g_watch[0];
    if (w) *w = g_watch[1];
    if (err) *err = 0;
    return COMM_WATCH_MAX;
}

// ---- shims ----
int comm_max_descriptors() { return COMM_WATCH_MAX; }

// Built from the system clock at millisecond precision, so tv_usec is always a multiple of 1000;
// 1234 ms gives {1, 234000}. The zone argument is ignored, and the call always returns 0.
int comm_gettimeofday(timeval* now, void*) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    now->tv_sec = time_t(ms / 1000);
    now->tv_usec = suseconds_t((ms % 1000) * 1000);
    return 0;
}
int comm_time_now(timeval* now, void* zone) { return comm_gettimeofday(now, zone); }
void comm_nop(long) {}
void comm_nop_call(long) {}

int comm_set_nonblocking(int fd) { return plat::net::set_nonblocking(fd); }
int comm_getuid() { return 0; }
long comm_host_id() { return 0; }
void comm_set_error(int code) { g_error_slot = code; }
int comm_get_error() { return g_error_slot; }
// Records COMM_ERR_NOT_AVAILABLE in the shared slot and returns -1, so a caller can return its
// result directly.
int comm_not_available() {
    comm_set_error(COMM_ERR_NOT_AVAILABLE);
    return -1;
}

// Copies the text including its terminator. Null input and allocation failure both give null; the
// copy is released with free.
char* comm_strdup(const char* text) {
    if (!text) return nullptr;
    std::size_t n = std::strlen(text) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p) std::memcpy(p, text, n);
    return p;
}

// The device is opened and closed on every call, so nothing stays open between messages. If the
// open fails, the message is dropped without any report.
void comm_console_printf(const char* format, ...) {
    // KVE_CONSOLE lets tests keep marked messages off the machine's console.
    const std::string device = plat::env_get("KVE_CONSOLE").value_or("");
    // An unset or empty variable selects the system console. The file is created if missing and
    // written in append mode.
    int fd = plat::native_file_open(device.empty() ? "/dev/console" : device,
                                    plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_APPEND, 0666);
    if (fd < 0) return;
    va_list ap;
    va_start(ap, format);
    char* text = nullptr;
    // vasprintf allocates the whole text so that one write carries it. On failure n is negative
    // and nothing is written; text is freed in either case.
    const int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n > 0) plat::file_write_all(fd, text, std::size_t(n));
    std::free(text);
    plat::file_close(fd);
}
