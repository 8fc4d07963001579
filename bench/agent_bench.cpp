// The agent over loopback: connect-and-hello rate and request round trips per
// second, against a raw loopback ping-pong of the same message sizes measured
// in the same run (the yardstick: what the kernel alone costs).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol.h"

extern char** environ;

namespace {

int loopback_listener(int& port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::listen(s, SOMAXCONN);
    return s;
}

int connect_to(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool read_exact(int s, uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t k = ::recv(s, p + got, n - got, 0);
        if (k <= 0) return false;
        got += std::size_t(k);
    }
    return true;
}

bool write_all(int s, const uint8_t* p, std::size_t n) {
    return ::send(s, p, n, MSG_NOSIGNAL) == ssize_t(n);
}

std::vector<uint8_t> wire_request(int32_t code) {
    request_record r;
    r.clear(code);
    r.set_ok(1);
    r.set_name("bench");
    r.set_send_block(2048);
    r.set_recv_block(2048);
    std::vector<uint8_t> w(r.message().begin(), r.message().end());
    msg_convert(w, true);
    return w;
}

// agentrun started once for the whole run, in a scratch folder.
struct Agent {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    Agent() {
        char templ[] = "/tmp/kvebench-XXXXXX";
        dir = mkdtemp(templ);
        std::filesystem::create_directories(dir + "/c/etc");
        std::ofstream(dir + "/c/etc/kveagent.cfg") << "[TCPIPAGENT]\n";
        auto bin = std::filesystem::path(KVE_AGENTRUN_PATH).parent_path();
        for (const char* cat : {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"})
            std::filesystem::copy_file(bin / cat, dir + "/c/etc/" + cat);
        int probe = loopback_listener(port);
        ::close(probe);
        setenv("KVE_DRIVE_C", (dir + "/c").c_str(), 1);
        setenv("KVE_SHUTDOWN_COMMAND", "/bin/true", 1);
        setenv("KVE_REBOOT_COMMAND", "/bin/true", 1);
        unsetenv("TEMP");
        std::string p = std::to_string(port);
        const char* argv[] = {KVE_AGENTRUN_PATH, "-p", p.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        // Ready once a connect succeeds; each refused try waits a little in poll.
        for (int i = 0; i < 500; ++i) {
            int s = connect_to(port);
            if (s >= 0) {
                ::close(s);
                return;
            }
            ::poll(nullptr, 0, 10);
        }
        std::fprintf(stderr, "agentrun did not start\n");
        std::exit(1);
    }
    ~Agent() {
        ::kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
};

Agent& agent() {
    static Agent a;
    return a;
}

// An echo server of fixed-size messages: the raw yardstick.
struct Echo {
    int port = 0;
    int ls = -1;
    std::thread t;
    std::size_t size;
    explicit Echo(std::size_t sz) : size(sz) {
        ls = loopback_listener(port);
        t = std::thread([this] {
            for (;;) {
                int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c, this] {
                    std::vector<uint8_t> buf(size);
                    while (read_exact(c, buf.data(), buf.size()) && write_all(c, buf.data(), buf.size())) {
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    ~Echo() {
        ::shutdown(ls, SHUT_RDWR);
        ::close(ls);
        t.join();
    }
};

void BM_AgentConnectHello(benchmark::State& state) {
    int port = agent().port;
    auto hello = wire_request(MSG_HELLO);
    auto bye = wire_request(9);
    std::vector<uint8_t> in(820);
    for (auto _ : state) {
        int s = connect_to(port);
        if (s < 0 || !write_all(s, hello.data(), hello.size()) || !read_exact(s, in.data(), 820) ||
            !write_all(s, bye.data(), bye.size()) || !read_exact(s, in.data(), 20)) {
            state.SkipWithError("exchange failed");
            break;
        }
        ::close(s);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawConnectPingPong(benchmark::State& state) {
    Echo echo(820);
    auto msg = wire_request(MSG_HELLO);
    std::vector<uint8_t> in(820);
    for (auto _ : state) {
        int s = connect_to(echo.port);
        if (s < 0 || !write_all(s, msg.data(), 820) || !read_exact(s, in.data(), 820)) {
            state.SkipWithError("exchange failed");
            break;
        }
        ::close(s);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AgentRequestRoundTrip(benchmark::State& state) {
    int s = connect_to(agent().port);
    auto hello = wire_request(MSG_HELLO);
    auto req = wire_request(21);
    std::vector<uint8_t> in(820);
    if (s < 0 || !write_all(s, hello.data(), hello.size()) || !read_exact(s, in.data(), 820)) {
        state.SkipWithError("hello failed");
        return;
    }
    for (auto _ : state) {
        if (!write_all(s, req.data(), req.size()) || !read_exact(s, in.data(), 820)) {
            state.SkipWithError("request failed");
            break;
        }
    }
    auto bye = wire_request(9);
    write_all(s, bye.data(), bye.size());
    read_exact(s, in.data(), 20);
    ::close(s);
    state.SetItemsProcessed(state.iterations());
}

void BM_RawRoundTrip(benchmark::State& state) {
    Echo echo(820);
    int s = connect_to(echo.port);
    auto msg = wire_request(21);
    std::vector<uint8_t> in(820);
    for (auto _ : state) {
        if (!write_all(s, msg.data(), 820) || !read_exact(s, in.data(), 820)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    ::close(s);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AgentConnectHello)->UseRealTime();
BENCHMARK(BM_RawConnectPingPong)->UseRealTime();
BENCHMARK(BM_AgentRequestRoundTrip)->UseRealTime();
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
