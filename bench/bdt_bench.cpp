// Streams 1 GiB through a BDT stream over loopback in 16 KiB writes and, in
// the same run, the same writes through a raw TCP connection; prints both
// throughputs and their ratio, and the CPU time of a reader that waits on a
// silent stream (which must stay near zero).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "comm/bdt.h"

namespace {

// Every write in both runs is this size, and both loops step by it; main passes a whole number of
// MiB, so the total is a multiple and the writers stop exactly at it (1 MiB is 64 writes).
constexpr std::size_t kChunk = 16 * 1024;

// Only differences of this value are used, so the steady clock's epoch does not matter.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system time of the whole process, so any thread's CPU counts, including the peer
// thread in idle_cpu.
double cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Binds to port 0 on loopback, so the kernel picks a free port; getsockname writes it back into a,
// which connect then reuses. Returns bytes per second.
double raw_tcp(std::size_t total) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(l, 1) < 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
        perror("raw listen");
        std::exit(1);
    }
    // The reader is started before connect; with a backlog of 1 its accept takes this single
    // connection. It stops at end of stream or an error, and any short count ends the program
    // below.
    auto reader = std::async(std::launch::async, [l, total] {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> buf(kChunk);
        std::size_t got = 0;
        while (got < total) {
            long n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        close(c);
        return got;
    });
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        perror("raw connect");
        std::exit(1);
    }
    std::vector<char> chunk(kChunk, 'r');
    // Timing starts after connect and ends only once the reader has received everything, so
    // draining the last buffered bytes is included.
    double t0 = now_s();
    for (std::size_t sent = 0; sent < total; sent += kChunk) {
        std::size_t off = 0;
        while (off < kChunk) {
            long n = send(s, chunk.data() + off, kChunk - off, MSG_NOSIGNAL);
            // MSG_NOSIGNAL turns a closed peer into an error return here instead of a SIGPIPE.
            if (n <= 0) std::exit(1);
            off += std::size_t(n);
        }
    }
    std::size_t got = reader.get();
    double t = now_s() - t0;
    close(s);
    close(l);
    if (got != total) std::exit(1);
    return double(total) / t;
}

// The same total as raw_tcp through a BDT stream: the writer task opens the stream by the other
// address while this thread reads until bdt_read reports anything but success.
double bdt(std::size_t total) {
    int err = 0;
    char* handle = bdt_create(&err);
    if (!handle) {
        std::fprintf(stderr, "bdt_create failed: %d\n", err);
        std::exit(1);
    }
    std::string h = handle;
    // The reader is the creator; the writer reaches the same port through
    // 127.0.0.2, so that it never takes the handle for its own endpoint.
    std::string via = "2130706434" + h.substr(h.find('I'));
    auto writer = std::async(std::launch::async, [via, total] {
        int e = 0;
        bdt_stream* s = bdt_open(via.c_str(), &e);
        if (!s) return -1;
        std::vector<char> chunk(kChunk, 'b');
        for (std::size_t sent = 0; sent < total; sent += kChunk)
            if (bdt_write(s, chunk.data(), int(kChunk), &e) < 0) return -1;
        bdt_end_write(s);
        bdt_close(s);
        return 0;
    });
    bdt_stream* s = bdt_open(handle, &err);
    if (!s) {
        std::fprintf(stderr, "bdt_open failed: %d\n", err);
        std::exit(1);
    }
    double t0 = now_s();
    std::size_t got = 0;
    char* data = nullptr;
    int len = 0;
    // Each read returns its own buffer, freed at once; the loop ends on end of stream and on
    // errors alike, and the count check below tells them apart.
    while (bdt_read(s, &data, &len, &err) == 0) {
        got += std::size_t(len);
        comm_free(data);
    }
    double t = now_s() - t0;
    bdt_close(s);
    comm_free(handle);
    // get also waits for the writer; it gives -1 when its open or any write failed.
    if (writer.get() != 0 || got != total) {
        std::fprintf(stderr, "bdt stream short: %zu of %zu\n", got, total);
        std::exit(1);
    }
    return double(total) / t;
}

// A reader waiting on a stream nobody writes to, for two seconds.
double idle_cpu() {
    // Static so that the lambda needs no capture; this is the packet timeout the read below waits
    // out, printed in main as a 2 s wait.
    static int limit = 2;
    comm_agent_hooks hooks;
    hooks.bdt_comm_packet_timeout = [] { return limit; };
    comm_set_agent_hooks(hooks);
    int err = 0;
    char* handle = bdt_create(&err);
    std::string h = handle;
    std::string via = "2130706434" + h.substr(h.find('I'));
    std::promise<void> done;
    auto f = done.get_future();
    // The peer opens the stream and keeps it open without writing until done is set, so the read
    // blocks until the timeout instead of seeing end of stream.
    std::thread peer([&] {
        int e = 0;
        bdt_stream* s = bdt_open(via.c_str(), &e);
        f.wait();
        bdt_close(s);
    });
    bdt_stream* s = bdt_open(handle, &err);
    double c0 = cpu_s();
    char* data = nullptr;
    int len = 0;
    bdt_read(s, &data, &len, &err);
    double used = cpu_s() - c0;
    done.set_value();
    peer.join();
    bdt_close(s);
    comm_free(handle);
    // Puts back default hooks so the timeout override does not outlive this measurement.
    comm_set_agent_hooks(comm_agent_hooks{});
    return used;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = std::size_t(1) << 30;
    // The argument counts MiB: "64" gives 64 << 20 = 67108864 bytes.
    if (argc > 1) total = std::size_t(std::strtoull(argv[1], nullptr, 10)) << 20;
    // The handle names this host; announce loopback so that the run stays local.
    std::string root;
    // A KVE_DRIVE_C already set is used as it is and is not removed at the end.
    if (!std::getenv("KVE_DRIVE_C")) {
        char tmpl[] = "/tmp/kvebench-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        root = tmpl;
        std::filesystem::create_directories(root + "/etc");
        std::ofstream(root + "/etc/wlocalhost") << "127.0.0.1\n";
        setenv("KVE_DRIVE_C", root.c_str(), 1);
    }
    // Raw TCP runs before and after BDT and the faster is kept, so drift during the run cannot
    // favour BDT: raw 2000 and 2200 MiB/s against BDT 1600 prints 72.7 %.
    double raw = raw_tcp(total);
    double b = bdt(total);
    double raw2 = raw_tcp(total);
    raw = std::max(raw, raw2);
    double idle = idle_cpu();
    std::printf("stream of %zu MiB in %zu-byte writes over loopback\n", total >> 20, kChunk);
    std::printf("  raw TCP    : %8.1f MiB/s\n", raw / (1 << 20));
    std::printf("  BDT stream : %8.1f MiB/s\n", b / (1 << 20));
    std::printf("  ratio      : %8.1f %% (goal >= 70 %%)\n", 100.0 * b / raw);
    std::printf("  idle reader: %.3f s CPU over a 2 s wait\n", idle);
    if (!root.empty()) std::filesystem::remove_all(root);
    return 0;
}
