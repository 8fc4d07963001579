// Bulk-data-transfer endpoints and streams.
#include "comm/bdt.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Every error path goes through here because callers may pass a NULL err when they don't want the
// code.
void set_err(int* err, int code) {
    if (err) *err = code;
}

// One endpoint this process created. Address and port are kept exactly as they appear in a parsed
// handle, so find_locked can compare them directly. The destructor closes the listening context,
// so the last shared_ptr owner releases it. This is why bdt_destroy can unlink an endpoint while
// an opening thread still holds it.
struct bdt_endpoint {
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;     // network byte order
    // Nonzero while one bdt_open_timed is accepting on this endpoint. A second open of the same
    // handle then connects as the opener instead.
    uint16_t in_use = 0;
    unsigned char key[BDT_KEY_SIZE] = {};
    comm_context* listening = nullptr;
    // Lets unlink_locked remove the endpoint only once, even when the timeout, bdt_accept and
    // bdt_destroy all reach it.
    bool listed = true;

    bdt_endpoint() = default;
    bdt_endpoint(const bdt_endpoint&) = delete;
    bdt_endpoint& operator=(const bdt_endpoint&) = delete;
    ~bdt_endpoint() { comm_close_context(listening); }
};

// The endpoint list. The lock is held only to look at or change the list and
// the in-use flags, never across a wait: an endpoint being opened is marked in
// use and its listening context belongs to the opening thread until then.
std::mutex g_lock;
std::list<std::shared_ptr<bdt_endpoint>> g_endpoints;

// The caller must hold g_lock.
void unlink_locked(const std::shared_ptr<bdt_endpoint>& ep) {
    if (!ep->listed) return;
    ep->listed = false;
    g_endpoints.remove(ep);
}

// Matches on address and port only, never the key. The first match wins, and that is the newest
// because create_at pushes to the front.
std::shared_ptr<bdt_endpoint> find_locked(const bdt_endpoint_key& key) {
    for (auto& ep : g_endpoints)
        if (ep->address == key.address && ep->port == key.port) return ep;
    return nullptr;
}

// Needs at least one digit and leaves p on the first non-digit. It fails as soon as the value
// passes limit, which also keeps v from overflowing. With limit 65535, "65536" fails on its last
// digit. Leading zeros are accepted.
bool parse_number(const char*& p, unsigned long long limit, unsigned long long& out) {
    if (*p < '0' || *p > '9') return false;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + unsigned(*p - '0');
        if (v > limit) return false;
        ++p;
    }
    out = v;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Turns 8 random bytes into 16 lower-case hex digits. The remaining 4 of the 20 key bytes stay
// zero. Short reads continue where they stopped, and EINTR retries.
int make_key(unsigned char (&key)[BDT_KEY_SIZE]) {
    uint32_t r[2];
    std::size_t got = 0;
    while (got < sizeof r) {
        ssize_t n = getrandom(reinterpret_cast<char*>(r) + got, sizeof r - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += std::size_t(n);
    }
    char text[BDT_KEY_SIZE + 1];
    std::snprintf(text, sizeof text, "%08x%08x", r[0], r[1]);
    std::memset(key, 0, sizeof key);
    std::memcpy(key, text, 16);
    return 0;
}

// The creator's side: wait for the opener, then check its key.
comm_context* bdt_accept(const std::shared_ptr<bdt_endpoint>& ep, const timeval* wait, int* err) {
    using steady = std::chrono::steady_clock;
    // A NULL wait falls back to comm_packet_timeout seconds. A negative wait is treated as zero.
    auto limit = wait ? std::chrono::microseconds((long long)wait->tv_sec * 1000000 + wait->tv_usec)
                      : std::chrono::microseconds((long long)comm_packet_timeout() * 1000000);
    if (limit.count() < 0) limit = std::chrono::microseconds(0);
    const auto deadline = steady::now() + limit;
    comm_context* conn = nullptr;
    int e = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now());
        if (left.count() < 0) left = std::chrono::microseconds(0);
        // Each accept waits at most one second before the deadline is checked again. A 2.5 s limit
        // runs as slices of 1 s, 1 s and 0.5 s. The comm_thr_sleep(0) between slices lets
        // cooperative threads run.
        left = std::min(left, std::chrono::microseconds(1000000));
        timeval slice{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
        e = 0;
        conn = comm_accept_timed(ep->listening, &slice, nullptr, &e);
        // Stops on a connection or on any error other than a timeout. Such an error then unlinks
        // the endpoint like a connection would.
        if (conn || e != COMM_ERR_TIMED_OUT) break;
        if (steady::now() >= deadline) {
            // Nobody came: the endpoint stays listed and can be opened again.
            std::lock_guard<std::mutex> lock(g_lock);
            ep->in_use = 0;
            set_err(err, COMM_ERR_TIMED_OUT);
            return nullptr;
        }
        comm_thr_sleep(0);
    }
    {
        // Consumed by this attempt, whatever its outcome.
        std::lock_guard<std::mutex> lock(g_lock);
        unlink_locked(ep);
    }
    comm_close_context(ep->listening);
    ep->listening = nullptr;
    if (!conn) {
        set_err(err, e);
        return nullptr;
    }

    char* data = nullptr;
    int len = 0, kind = 0, xid = 0;
    e = 0;
    // Anything but a 20-byte key is refused before its data is read.
    int r = comm_recv_exact(conn, int(BDT_KEY_SIZE), &data, &len, &kind, &xid, &e);
    // A wrong-length key arrives as COMM_ERR_CORRUPT and continues into the refusal below, so the
    // opener is told. Any other receive error closes the connection without a reply.
    if (r < 0 && e != COMM_ERR_CORRUPT) {
        comm_close_context(conn);
        set_err(err, e);
        return nullptr;
    }
    // The 20 bytes, zero padding included, are compared with CRYPTO_memcmp, which takes the same
    // time wherever they differ.
    bool good = r == 0 && data && len == int(BDT_KEY_SIZE) && CRYPTO_memcmp(data, ep->key, BDT_KEY_SIZE) == 0;
    comm_free(data);
    if (!good) {
        // The refusal is an empty DATA message, which bdt_connect rejects as not ACCEPTED. Its
        // send result is not checked.
        comm_send(conn, nullptr, 0, BDT_KIND_DATA, 0, nullptr);
        comm_close_context(conn);
        set_err(err, COMM_ERR_CORRUPT);
        return nullptr;
    }
    if (comm_send(conn, nullptr, 0, BDT_KIND_ACCEPTED, 0, err) < 0) {
        comm_close_context(conn);
        return nullptr;
    }
    return conn;
}

// The opener's side: connect, present the key, wait for the acceptance.
comm_context* bdt_connect(const bdt_endpoint_key& key, int* err) {
    // Sends the whole 20-byte key field, padding included, as one DATA message. That is the exact
    // length bdt_accept requires.
    comm_context* conn = comm_tcp_connect(key.address, key.port, err);
    if (!conn) return nullptr;
    if (comm_send(conn, reinterpret_cast<const char*>(key.key), int(BDT_KEY_SIZE), BDT_KIND_DATA, 0, err) < 0) {
        comm_close_context(conn);
        return nullptr;
    }
    char* data = nullptr;
    int len = 0, kind = 0, xid = 0;
    if (comm_recv(conn, &data, &len, &kind, &xid, err) < 0) {
        comm_close_context(conn);
        return nullptr;
    }
    comm_free(data);
    // Any reply kind but ACCEPTED gives COMM_ERR_CORRUPT, and that includes the empty DATA
    // refusal.
    if (kind != BDT_KIND_ACCEPTED) {
        comm_close_context(conn);
        set_err(err, COMM_ERR_CORRUPT);
        return nullptr;
    }
    return conn;
}

}  // namespace

// "10I80Ikey \n" parses to address 10 and port 80, converted to network order, and the key "key".
// The trailing blanks are skipped. A NULL handle gives COMM_ERR_BAD_ARGUMENT.
int bdt_parse_handle(const char* handle, bdt_endpoint_key* out, int* err) {
    const char* p = handle;
    unsigned long long address = 0, port = 0;
    if (!p || !parse_number(p, 0xFFFFFFFFull, address) || *p++ != 'I' || !parse_number(p, 65535, port) ||
        *p++ != 'I') {
        set_err(err, COMM_ERR_BAD_ARGUMENT);
        return -1;
    }
    const char* key = p;
    while (*p && !is_blank(*p)) ++p;
    std::size_t key_len = std::size_t(p - key);
    while (*p && is_blank(*p)) ++p;
    if (key_len == 0 || key_len > BDT_KEY_SIZE || *p) {
        set_err(err, COMM_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (out) {
        *out = bdt_endpoint_key{};
        out->address = htonl(uint32_t(address));
        out->port = htons(uint16_t(port));
        std::memcpy(out->key, key, key_len);
    }
    return 0;
}

namespace {

// Builds the endpoint fully before it is listed. It listens on any free port (0) with a backlog of
// 5, reads that port back, then makes the key and the handle. On any earlier return the shared_ptr
// drops the endpoint and its destructor closes the listening context.
char* create_at(uint32_t address, int* err) {
    auto ep = std::shared_ptr<bdt_endpoint>(new (std::nothrow) bdt_endpoint);
    if (!ep) {
        set_err(err, COMM_ERR_NO_MEMORY);
        return nullptr;
    }
    ep->address = address;
    if (ep->address == COMM_NO_ADDRESS) {
        set_err(err, COMM_ERR_NO_LOCAL_ADDRESS);
        return nullptr;
    }
    ep->listening = comm_tcp_listen(0, 5, err);
    if (!ep->listening) return nullptr;
    if (comm_listen_port(ep->listening, &ep->port, nullptr) < 0) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return nullptr;
    }
    if (make_key(ep->key) < 0) {
        set_err(err, COMM_ERR_SYSTEM);
        return nullptr;
    }
    char* handle = static_cast<char*>(comm_calloc(BDT_HANDLE_SIZE, 1));
    if (!handle) {
        set_err(err, COMM_ERR_NO_MEMORY);
        return nullptr;
    }
    // Prints address and port as host-order decimals, the form bdt_parse_handle reads. %.*s stops
    // at the key's first NUL. At most 10+1+5+1+20 = 37 characters fit the 44-byte buffer.
    std::snprintf(handle, BDT_HANDLE_SIZE, "%luI%huI%.*s", (unsigned long)ntohl(ep->address),
                  (unsigned short)ntohs(ep->port), int(BDT_KEY_SIZE), reinterpret_cast<const char*>(ep->key));
    std::lock_guard<std::mutex> lock(g_lock);
    g_endpoints.push_front(std::move(ep));
    return handle;
}

}  // namespace

char* bdt_create(int* err) { return create_at(comm_local_address(), err); }

char* bdt_create_for(int fd, int* err) { return create_at(comm_local_address_for(fd), err); }

bdt_stream* bdt_open(const char* handle, int* err) { return bdt_open_timed(handle, nullptr, err); }

bdt_stream* bdt_open_timed(const char* handle, const timeval* wait, int* err) {
    bdt_endpoint_key key;
    if (bdt_parse_handle(handle, &key, err) < 0) return nullptr;
    auto* s = new (std::nothrow) bdt_stream;
    if (!s) {
        set_err(err, COMM_ERR_NO_MEMORY);
        return nullptr;
    }
    std::shared_ptr<bdt_endpoint> ep;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        ep = find_locked(key);
        // An endpoint already being opened is passed over, so this call connects to it as the
        // opener.
        if (ep && ep->in_use) ep.reset();
        if (ep) ep->in_use = 1;
    }
    s->context = ep ? bdt_accept(ep, wait, err) : bdt_connect(key, err);
    if (!s->context) {
        // The accept path has already cleared in_use or unlinked the endpoint, so only the stream
        // is freed here.
        delete s;
        return nullptr;
    }
    return s;
}

int bdt_read(bdt_stream* s, char** data, int* len, int* err) {
    if (!s) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    for (;;) {
        // Messages other than DATA are freed and skipped. END sets the flag, so this read and
        // every later one return COMM_ERR_ENDED without touching the context.
        if (s->flags & BDT_FLAG_END_RECEIVED) {
            set_err(err, COMM_ERR_ENDED);
            return -1;
        }
        char* d = nullptr;
        int n = 0, kind = 0, xid = 0;
        if (comm_recv(s->context, &d, &n, &kind, &xid, err) < 0) return -1;
        if (kind == BDT_KIND_DATA) {
            // With a NULL data pointer the message is freed and only its length is reported.
            if (data) *data = d;
            else comm_free(d);
            if (len) *len = n;
            return 0;
        }
        comm_free(d);
        if (kind == BDT_KIND_END) s->flags |= BDT_FLAG_END_RECEIVED;
    }
}

int bdt_write(bdt_stream* s, const char* data, int length, int* err) {
    if (!s) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    if (s->flags & BDT_FLAG_END_SENT) {
        set_err(err, COMM_ERR_ENDED);
        return -1;
    }
    return comm_send(s->context, data, length, BDT_KIND_DATA, 0, err);
}

void bdt_end_write(bdt_stream* s) {
    if (!s) return;
    // END is sent at most once. A failed send still sets the flag, so later writes get
    // COMM_ERR_ENDED.
    if (!(s->flags & BDT_FLAG_END_SENT)) comm_send(s->context, nullptr, 0, BDT_KIND_END, 0, nullptr);
    s->flags |= BDT_FLAG_END_SENT;
}

void bdt_close(bdt_stream* s) {
    if (!s) return;
    // Closing neither sends END nor unlists any endpoint.
    comm_close_context(s->context);
    delete s;
}

void bdt_shutdown(bdt_stream* s) {
    if (s) comm_shutdown(s->context);
}

void bdt_interrupt(bdt_stream* s) {
    if (s) transport_shutdown(s->context);
}

// The handle is freed with comm_free whether or not it parses, so it must come from the comm
// allocator, as bdt_create's handles do.
void bdt_destroy(char* handle) {
    bdt_endpoint_key key;
    if (bdt_parse_handle(handle, &key, nullptr) == 0) {
        std::shared_ptr<bdt_endpoint> ep;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            ep = find_locked(key);
            // An endpoint being opened keeps its listening context until the
            // opening thread lets go of it.
            if (ep) unlink_locked(ep);
        }
    }
    comm_free(handle);
}

comm_context* bdt_context(bdt_stream* s) { return s ? s->context : nullptr; }

int bdt_watch(bdt_stream* s, int direction, int* err) {
    if (!s) {
        set_err(err, COMM_ERR_NO_CONTEXT);
        return -1;
    }
    // An ended direction is reported before the direction value is checked. Direction 0 is reading
    // and 1 is writing, matching the two flags.
    if ((direction == 0 && (s->flags & BDT_FLAG_END_RECEIVED)) || (direction == 1 && (s->flags & BDT_FLAG_END_SENT))) {
        set_err(err, COMM_ERR_ENDED);
        return -1;
    }
    if (direction != 0 && direction != 1) {
        set_err(err, COMM_ERR_BAD_ARGUMENT);
        return -1;
    }
    hook_watch_add(s->context, direction);
    return 0;
}

int bdt_unwatch(bdt_stream* s, int direction) {
    if (s) hook_watch_remove(s->context, direction);
    return 0;
}

int bdt_is_ready(bdt_stream* s, int direction, int* ready) {
    // Always returns 0. A NULL stream reports not ready.
    if (ready) *ready = s ? hook_watch_test(s->context, direction) : 0;
    return 0;
}

void bdt_unsupported_op(const char* handle) {
    bdt_endpoint_key key;
    if (bdt_parse_handle(handle, &key, nullptr) < 0) return;
    std::lock_guard<std::mutex> lock(g_lock);
    auto ep = find_locked(key);
    // Acts only on a listed endpoint that still has its listening context and is not being opened.
    if (ep && ep->listening && !ep->in_use) comm_unsupported_op(ep->listening, nullptr);
}

void bdt_nop() {}

std::size_t bdt_endpoint_count() {
    std::lock_guard<std::mutex> lock(g_lock);
    // Counts listed endpoints only. One being opened is still counted until bdt_accept unlinks it.
    return g_endpoints.size();
}
