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

#include "agent/wire/message.h"
#include "bench_agent.h"
#include "bench_support.h"

namespace {

using bench::connect_to;
using bench::loopback_listener;
using bench::read_exact;
using bench::write_all;

using bench::wire_request;

kvetest::AgentProcess& agent() { return bench::started_agent(); }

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
    int port = agent().port();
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
    int s = connect_to(agent().port());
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
