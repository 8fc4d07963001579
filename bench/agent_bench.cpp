// The agent over loopback: connect-and-hello rate and request round trips per
// second, against a raw loopback ping-pong of the same message sizes measured
// in the same run (the yardstick: what the kernel alone costs); and what
// idle connections cost the agent, next to threads blocked in recv.
#include <arpa/inet.h>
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
#include <chrono>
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

// An echo server of fixed-size messages: the raw yardstick. A thread per
// connection, as the agent has; in this process, or (process) in a process
// of its own as the agent is: a switch between processes costs more than one
// between threads.
struct Echo {
    int port = 0;
    int ls = -1;
    std::thread t;
    pid_t child = -1;
    std::size_t size;
    Echo(std::size_t sz, bool process) : size(sz) {
        ls = loopback_listener(port);
        if (process) {
            child = ::fork();
            if (child == 0) {
                serve();
                ::_exit(0);
            }
        } else {
            t = std::thread([this] { serve(); });
        }
    }
    void serve() {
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
    }
    ~Echo() {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::close(ls);
            return;
        }
        ::shutdown(ls, SHUT_RDWR);
        ::close(ls);
        t.join();
    }
};

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// rounds connects, each with a hello and its 820-byte answer, then (bye) a
// goodbye and its answer, or else a close as the yardstick's: seconds, or < 0
// when an exchange failed.
double agent_connect_hello(int rounds, bool bye_too) {
    const int port = agent().port();
    const auto hello = wire_request(MSG_HELLO), bye = wire_request(9);
    std::vector<uint8_t> in(820);
    const auto t0 = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        int s = connect_to(port);
        if (s < 0 || !write_all(s, hello.data(), hello.size()) || !read_exact(s, in.data(), 820) ||
            (bye_too && (!write_all(s, bye.data(), bye.size()) || !read_exact(s, in.data(), 20)))) {
            if (s >= 0) ::close(s);
            return -1;
        }
        ::close(s);
    }
    return seconds_since(t0);
}

// The yardstick: rounds raw connects, each with one 820-byte ping-pong.
double raw_connect_ping_pong(Echo& echo, int rounds) {
    const auto msg = wire_request(MSG_HELLO);
    std::vector<uint8_t> in(820);
    const auto t0 = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        int s = connect_to(echo.port);
        if (s < 0 || !write_all(s, msg.data(), 820) || !read_exact(s, in.data(), 820)) {
            if (s >= 0) ::close(s);
            return -1;
        }
        ::close(s);
    }
    return seconds_since(t0);
}

// rounds requests 21 and their 820-byte answers on one connection.
double agent_round_trips(int rounds) {
    int s = connect_to(agent().port());
    const auto hello = wire_request(MSG_HELLO), req = wire_request(21), bye = wire_request(9);
    std::vector<uint8_t> in(820);
    if (s < 0 || !write_all(s, hello.data(), hello.size()) || !read_exact(s, in.data(), 820)) return -1;
    const auto t0 = clock_type::now();
    double secs = -1;
    int i = 0;
    for (; i < rounds; ++i)
        if (!write_all(s, req.data(), req.size()) || !read_exact(s, in.data(), 820)) break;
    if (i == rounds) secs = seconds_since(t0);
    write_all(s, bye.data(), bye.size());
    read_exact(s, in.data(), 20);
    ::close(s);
    return secs;
}

// The yardstick: rounds raw 820-byte ping-pongs on one connection.
double raw_round_trips(Echo& echo, int rounds) {
    int s = connect_to(echo.port);
    const auto msg = wire_request(21);
    std::vector<uint8_t> in(820);
    const auto t0 = clock_type::now();
    int i = 0;
    for (; i < rounds; ++i)
        if (!write_all(s, msg.data(), 820) || !read_exact(s, in.data(), 820)) break;
    const double secs = seconds_since(t0);
    ::close(s);
    return i == rounds ? secs : -1;
}

// Context switches of all of a process's threads: each is a wake-up of a
// thread that had blocked (or was preempted).
long context_switches(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(entry.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.c_str() + line.find(':') + 1);
    }
    return total;
}

struct idle_figures {
    double cpu_ms = 0;
    double wakeups_per_s = 0;
};

// n connections that said hello and then say nothing for seconds: the CPU
// and wake-ups of process pid meanwhile.
idle_figures idle_connections(int port, pid_t pid, int n, int seconds, bool hello) {
    const auto msg = wire_request(MSG_HELLO), bye = wire_request(9);
    std::vector<uint8_t> in(820);
    std::vector<int> socks;
    for (int i = 0; i < n; ++i) {
        int s = connect_to(port);
        if (s < 0) break;
        if (hello && (!write_all(s, msg.data(), msg.size()) || !read_exact(s, in.data(), 820))) {
            ::close(s);
            break;
        }
        socks.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the set-up settle
    const double cpu0 = bench::cpu_seconds(pid);
    const long sw0 = context_switches(pid);
    const auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    idle_figures f;
    const double secs = seconds_since(t0);
    f.cpu_ms = (bench::cpu_seconds(pid) - cpu0) * 1000;
    f.wakeups_per_s = double(context_switches(pid) - sw0) / secs;
    for (int s : socks) {
        if (hello) {
            write_all(s, bye.data(), bye.size());
            read_exact(s, in.data(), 20);
        }
        ::close(s);
    }
    if (int(socks.size()) != n) f.cpu_ms = -1;
    return f;
}

}  // namespace

// KVE_BENCH_RUNS runs (default 21) of KVE_BENCH_ROUNDS connects (default 300)
// and ten times as many round trips, each next to its yardstick: many short
// runs, so that the median of the ratios holds on a busy machine; then
// KVE_BENCH_IDLE idle connections (default 100) for KVE_BENCH_IDLE_SECONDS
// (default 10).
int main() {
    bench::pin_from_env();
    const int runs = bench::env_int("KVE_BENCH_RUNS", 21);
    const int rounds = bench::env_int("KVE_BENCH_ROUNDS", 300);
    const int idle_n = bench::env_int("KVE_BENCH_IDLE", 100);
    const int idle_s = bench::env_int("KVE_BENCH_IDLE_SECONDS", 10);
    agent();
    Echo echo(820, false), echo_process(820, true);
    std::vector<double> hello_r, hello_pr, bye_r, trip_r, trip_pr, hello_a, bye_a, hello_y, hello_py, trip_a, trip_y,
        trip_py;
    for (int run = 0; run < runs; ++run) {
        const double ah = agent_connect_hello(rounds, false), yh = raw_connect_ping_pong(echo, rounds);
        const double ph = raw_connect_ping_pong(echo_process, rounds);
        const double ab = agent_connect_hello(rounds, true);
        const double at = agent_round_trips(10 * rounds), yt = raw_round_trips(echo, 10 * rounds);
        const double pt = raw_round_trips(echo_process, 10 * rounds);
        if (ah < 0 || ab < 0 || yh < 0 || ph < 0 || at < 0 || yt < 0 || pt < 0) {
            std::fprintf(stderr, "an exchange failed in run %d\n", run + 1);
            return 1;
        }
        hello_a.push_back(rounds / ah);
        bye_a.push_back(rounds / ab);
        bye_r.push_back(yh / ab);
        hello_y.push_back(rounds / yh);
        trip_a.push_back(10 * rounds / at);
        trip_y.push_back(10 * rounds / yt);
        hello_py.push_back(rounds / ph);
        trip_py.push_back(10 * rounds / pt);
        hello_r.push_back(yh / ah);
        hello_pr.push_back(ph / ah);
        trip_r.push_back(yt / at);
        trip_pr.push_back(pt / at);
    }
    std::printf("The agent over loopback, %d runs (median per second)\n", runs);
    std::printf("  %-44s %9.0f/s\n", "connect, hello, close (agent)", bench::median(hello_a));
    std::printf("  %-44s %9.0f/s\n", "connect, hello, goodbye (agent)", bench::median(bye_a));
    std::printf("  %-44s %9.0f/s\n", "raw connect and 820-byte ping-pong", bench::median(hello_y));
    std::printf("  %-44s %9.0f/s\n", "... the same, echo in its own process", bench::median(hello_py));
    std::printf("  %-44s %9.0f/s\n", "request round trips (agent)", bench::median(trip_a));
    std::printf("  %-44s %9.0f/s\n", "raw 820-byte ping-pong", bench::median(trip_y));
    std::printf("  %-44s %9.0f/s\n", "... the same, echo in its own process", bench::median(trip_py));
    std::printf("Ratios (agent speed / yardstick speed):\n");
    bench::print_ratio("connect and hello / raw connect + ping-pong", hello_r, ">= 0.8");
    bench::print_ratio("... echo in its own process", hello_pr, ">= 0.8");
    bench::print_ratio("... with a goodbye (two exchanges), threads", bye_r, "none");
    bench::print_ratio("request round trips / raw ping-pong", trip_r, ">= 0.9");
    bench::print_ratio("... echo in its own process", trip_pr, ">= 0.9");

    const idle_figures a = idle_connections(agent().port(), agent().pid(), idle_n, idle_s, true);
    const idle_figures y = idle_connections(echo_process.port, echo_process.child, idle_n, idle_s, false);
    if (a.cpu_ms < 0 || y.cpu_ms < 0) {
        std::fprintf(stderr, "idle connections could not be opened\n");
        return 1;
    }
    std::printf("%d idle connections for %d s (goal: no periodic wake-ups)\n", idle_n, idle_s);
    std::printf("  %-44s %7.1f ms CPU, %7.1f wake-ups/s\n", "agent", a.cpu_ms, a.wakeups_per_s);
    std::printf("  %-44s %7.1f ms CPU, %7.1f wake-ups/s\n", "echo process, threads blocked in recv", y.cpu_ms,
                y.wakeups_per_s);
    return 0;
}
