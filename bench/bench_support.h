// Pieces shared by the benchmarks that talk to a real agentrun over loopback:
// raw sockets for the yardsticks and the agent started in a scratch folder.
#pragma once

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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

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

// agentrun in a scratch folder (below base) whose C: this process shares;
// its shut-down commands do nothing.
struct Agent {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    explicit Agent(const char* agentrun, const std::string& base = "/tmp") {
        std::string templ = base + "/kvebench-XXXXXX";
        dir = mkdtemp(templ.data());
        std::filesystem::create_directories(dir + "/c/etc");
        std::ofstream(dir + "/c/etc/kveagent.cfg") << "[TCPIPAGENT]\n";
        auto bin = std::filesystem::path(agentrun).parent_path();
        for (const char* cat : {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"})
            std::filesystem::copy_file(bin / cat, dir + "/c/etc/" + cat);
        int probe = loopback_listener(port);
        ::close(probe);
        setenv("KVE_DRIVE_C", (dir + "/c").c_str(), 1);
        setenv("KVE_SHUTDOWN_COMMAND", "/bin/true", 1);
        setenv("KVE_REBOOT_COMMAND", "/bin/true", 1);
        unsetenv("TEMP");
        std::string p = std::to_string(port);
        const char* argv[] = {agentrun, "-p", p.c_str(), nullptr};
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
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;
};

}  // namespace bench
