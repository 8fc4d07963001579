// Pieces shared by the benchmarks: their scale, CPU time, and raw loopback
// sockets for the yardsticks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>


namespace bench {

// A positive whole number from the environment (a benchmark's scale), else fallback.
inline int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// CPU time of all of a process's threads, in seconds, to the nanosecond
// (the first field of each thread's schedstat).
inline double cpu_seconds(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(entry.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) total += double(ns) / 1e9;
    }
    return total;
}

// KVE_BENCH_CPU=n pins this process, and the agent it starts afterwards, to
// processor n: on a busy or virtual machine the wake-ups across processors
// vary far more than what is measured.
inline void pin_from_env() {
    const char* v = std::getenv("KVE_BENCH_CPU");
    if (!v || !*v) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(v), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
    else std::printf("pinned to processor %d\n", std::atoi(v));
}

// The median of a benchmark's runs.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One ratio's line over several runs: median, min and max.
inline void print_ratio(const char* what, const std::vector<double>& r, const char* goal) {
    if (r.empty()) return;
    std::printf("  %-44s %6.2fx  (min %.2f, max %.2f; goal %s)\n", what, median(r),
                *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), goal);
}

inline int loopback_listener(int& port) {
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

inline int connect_to(int port) {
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

inline bool read_exact(int s, uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t k = ::recv(s, p + got, n - got, 0);
        if (k <= 0) return false;
        got += std::size_t(k);
    }
    return true;
}

inline bool write_all(int s, const uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = ::send(s, p + done, n - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += std::size_t(k);
    }
    return true;
}

}  // namespace bench
