// The socket layer over its default transport module against plain Linux
// sockets, both on loopback in the same run: a ping-pong of small messages
// and a bulk transfer in 64 KiB writes. Prints each throughput and the ratio
// library / plain (the goal is at least 0.9).
//
//   netlayer_bench [megabytes (1024)] [round trips (100000)]
// Each measurement is the best of three runs, plain and library alternating.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "netlayer.h"

namespace {

// Handle of the library that main opens with dlopen; Export and NL look symbols up in it, so
// neither may run before that dlopen.
void* g_lib;
template <class F>
F* Export(const char* name) {
    void* p = dlsym(g_lib, name);
    if (!p) {
        fprintf(stderr, "netlayer_bench: no export %s\n", name);
        exit(1);
    }
    return reinterpret_cast<F*>(p);
}
// decltype(name) takes only the type from the header's declaration; the function itself is looked
// up in the loaded library on every use of NL.
#define NL(name) (*Export<decltype(name)>(#name))

// kChunk divides any bytes value main builds (megabytes << 20), so Bulk's loops send exactly
// bytes: 1024 MiB gives 16384 writes of 64 KiB.
constexpr size_t kMessage = 64;
constexpr size_t kChunk = 64 * 1024;

// One end of a connection: send and receive whole buffers.
struct Ends {
    std::function<void(const char*, size_t)> send;
    std::function<void(char*, size_t)> recv;
};

Ends PlainEnds(int s) {
    return {[s](const char* p, size_t n) {
                while (n > 0) {
                    // MSG_NOSIGNAL makes a closed peer give an error return instead of SIGPIPE;
                    // short sends repeat from where they stopped, and any error ends the run with
                    // status 2.
                    ssize_t k = ::send(s, p, n, MSG_NOSIGNAL);
                    if (k <= 0) exit(2);
                    p += k;
                    n -= size_t(k);
                }
            },
            [s](char* p, size_t n) {
                while (n > 0) {
                    // A return of 0 (peer closed) counts as failure as well, so a receive returns
                    // only once all n bytes have arrived.
                    ssize_t k = ::recv(s, p, n, 0);
                    if (k <= 0) exit(2);
                    p += k;
                    n -= size_t(k);
                }
            }};
}

Ends LibraryEnds(int d) {
    // Both exports are resolved once here and captured, so symbol lookup stays out of the timed
    // loops.
    auto send = Export<decltype(_send)>("_send");
    auto recv = Export<decltype(_recv)>("_recv");
    return {[d, send](const char* p, size_t n) {
                int err;
                while (n > 0) {
                    // Library failures exit with 3, plain socket failures with 2, so the exit
                    // status tells which side broke.
                    int k = send(d, p, int(n), 0, &err);
                    if (k <= 0) exit(3);
                    p += k;
                    n -= size_t(k);
                }
            },
            [d, recv](char* p, size_t n) {
                int err;
                while (n > 0) {
                    int k = recv(d, p, int(n), 0, &err);
                    if (k <= 0) exit(3);
                    p += k;
                    n -= size_t(k);
                }
            }};
}

// Runs the client side while a thread serves: returns the client's seconds.
double Time(const std::function<void()>& serve, const std::function<void()>& client) {
    // The serving thread starts before the clock and is joined inside it, so the time covers both
    // sides finishing.
    std::thread server(serve);
    auto start = std::chrono::steady_clock::now();
    client();
    server.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Pair {
    Ends client, server;
};

double PingPong(const Pair& p, long rounds) {
    return Time(
        [&] {
            char buf[kMessage];
            for (long i = 0; i < rounds; ++i) {
                // The server echoes each message, so every round is one full round trip.
                p.server.recv(buf, sizeof buf);
                p.server.send(buf, sizeof buf);
            }
        },
        [&] {
            char buf[kMessage] = {1};
            for (long i = 0; i < rounds; ++i) {
                p.client.send(buf, sizeof buf);
                p.client.recv(buf, sizeof buf);
            }
        });
}

double Bulk(const Pair& p, size_t bytes) {
    return Time(
        [&] {
            std::vector<char> buf(kChunk);
            for (size_t got = 0; got < bytes; got += kChunk) p.server.recv(buf.data(), kChunk);
            // The one-byte acknowledgement stops the client's clock only after the server has
            // received every chunk, not when the last write has merely been buffered.
            p.server.send("k", 1);
        },
        [&] {
            std::vector<char> buf(kChunk, 'x');
            for (size_t sent = 0; sent < bytes; sent += kChunk) p.client.send(buf.data(), kChunk);
            char ack;
            p.client.recv(&ack, 1);
        });
}

// Both ends plain sockets: returns {client, server} descriptors.
std::pair<int, int> PlainConnection() {
    int port;
    int ls = bench::loopback_listener(port);
    int c = bench::connect_to(port);
    // connect_to has already completed, so the connection waits in the listener's backlog;
    // TCP_NODELAY is set on the accepted end here.
    int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::close(ls);
    return {c, s};
}

// Both ends through the library.
std::pair<int, int> LibraryConnection() {
    int err;
    int ls = NL(_socket)(ZKN_AF_INET, ZKN_SOCK_STREAM, 0, &err);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    NL(_bind)(ls, reinterpret_cast<sockaddr*>(&a), sizeof a, &err);
    NL(_listen)(ls, 5, &err);
    int len = sizeof a;
    // The address was bound with port 0, so the kernel picked a free port; getsockname reads it
    // back for the client's connect.
    NL(_getsockname)(ls, reinterpret_cast<sockaddr*>(&a), &len, &err);
    int c = NL(_socket)(ZKN_AF_INET, ZKN_SOCK_STREAM, 0, &err);
    if (NL(_connect)(c, reinterpret_cast<sockaddr*>(&a), sizeof a, &err) != 0) {
        fprintf(stderr, "netlayer_bench: connect failed (%d)\n", err);
        exit(1);
    }
    int s = NL(_accept)(ls, nullptr, nullptr, &err);
    int32_t one = 1;
    // The option is passed as a 4-byte int32_t on both ends, matching the plain connection's
    // latency setting on the server end.
    for (int d : {c, s}) NL(_setsockopt)(d, ZKN_IPPROTO_TCP, ZKN_TCP_NODELAY, reinterpret_cast<char*>(&one), 4, &err);
    NL(_closesocket)(ls, &err);
    return {c, s};
}

}  // namespace

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1024;
    long rounds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100000;
    // Converts megabytes to bytes: 1024 becomes 1 GiB.
    size_t bytes = megabytes << 20;

    // The layer's C: drive in a scratch folder, with TCPIP on the default module.
    char templ[] = "/tmp/netlayer-bench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::string root = templ;
    std::filesystem::create_directories(root + "/WINNT");
    // The configuration file goes into the scratch folder that KVE_DRIVE_C makes the C: drive,
    // before the library is loaded and initialised.
    std::ofstream(root + "/WINNT/zkn.ini") << "[zkn-transports]\nTCPIP=tcp\n[zkn-default]\ntransport=TCPIP\n"
                                              "[TCPIP-transport]\ndllmodule=NETLAYER.DLL\nnetmodule=TCPXPORT.DLL\n"
                                              "netinterface=DLL\n";
    setenv("KVE_DRIVE_C", root.c_str(), 1);
    unsetenv("KVE_WINDOWS_DIR");
    // Must come before any NL call, since Export reads g_lib.
    g_lib = dlopen(NETLAYER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!g_lib || NL(InitSocketLibrary)(nullptr) != 0) {
        fprintf(stderr, "netlayer_bench: cannot set up the library\n");
        return 1;
    }

    auto [pc, ps] = PlainConnection();
    auto [lc, ls] = LibraryConnection();
    Pair plain{PlainEnds(pc), PlainEnds(ps)}, library{LibraryEnds(lc), LibraryEnds(ls)};

    // Alternating runs, the best of three each, so that a busy moment of the
    // machine does not decide the ratio.
    double plainPing = 1e300, libraryPing = 1e300, plainBulk = 1e300, libraryBulk = 1e300;
    for (int i = 0; i < 3; ++i) {
        // Plain and library alternate in each round, and only the fastest of three runs counts for
        // each.
        plainPing = std::min(plainPing, PingPong(plain, rounds));
        libraryPing = std::min(libraryPing, PingPong(library, rounds));
    }
    printf("ping-pong of %zu-byte messages, %ld round trips:\n", kMessage, rounds);
    // Times are inverse to throughput, so plain time over library time is library speed over
    // plain: 2.0 s plain and 2.5 s library print 0.800.
    printf("  plain sockets %10.0f round trips/s\n  library       %10.0f round trips/s\n  ratio %.3f\n",
           rounds / plainPing, rounds / libraryPing, plainPing / libraryPing);

    for (int i = 0; i < 3; ++i) {
        plainBulk = std::min(plainBulk, Bulk(plain, bytes));
        libraryBulk = std::min(libraryBulk, Bulk(library, bytes));
    }
    printf("%zu MiB in 64 KiB writes:\n", megabytes);
    printf("  plain sockets %10.1f MiB/s\n  library       %10.1f MiB/s\n  ratio %.3f\n", megabytes / plainBulk,
           megabytes / libraryBulk, plainBulk / libraryBulk);

    // err receives the library's error codes from closing; they are not checked.
    int err;
    ::close(pc);
    ::close(ps);
    NL(_closesocket)(lc, &err);
    NL(_closesocket)(ls, &err);
    // Deinitialisation comes after both library descriptors are closed.
    NL(DeinitSocketLibrary)();
    std::filesystem::remove_all(root);
    return 0;
}
