// File transfer throughput over loopback, both directions, against the
// stop-and-wait bound of the same block size: a raw socket ping-pong (one
// block out, one 20-byte answer back) measured in the same run. The transfer
// protocol waits for every acknowledgement, so the ping-pong is what the
// kernel alone allows; the ratio shows what the agent's own work costs.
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_log.h"
#include "agent/agent_state.h"
#include "agent/cmd_transfer.h"
#include "agent/connection.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

int loopback_listener(int& port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::listen(s, 16);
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
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = ::send(s, p + done, n - done, MSG_NOSIGNAL);
        if (k <= 0) return false;
        done += std::size_t(k);
    }
    return true;
}

// agentrun in a scratch folder whose C: this process shares.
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

// Stop-and-wait over a raw loopback socket: blocks of block bytes, each
// answered with 20 bytes, total bytes of payload. Seconds taken.
double ping_pong(int block, std::size_t total) {
    int port = 0;
    int ls = loopback_listener(port);
    std::thread server([ls, block] {
        int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<uint8_t> buf(std::size_t(block), 0);
        uint8_t ack[20] = {};
        while (read_exact(c, buf.data(), buf.size()) && write_all(c, ack, sizeof ack)) {
        }
        ::close(c);
    });
    int s = connect_to(port);
    std::vector<uint8_t> buf(std::size_t(block), 1);
    uint8_t ack[20];
    const std::size_t payload = std::size_t(block) - 20;
    auto t0 = clock_type::now();
    for (std::size_t sent = 0; sent < total; sent += payload)
        if (!write_all(s, buf.data(), buf.size()) || !read_exact(s, ack, sizeof ack)) break;
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    ::close(s);
    server.join();
    ::close(ls);
    return secs;
}

double mb_per_s(std::size_t bytes, double secs) { return double(bytes) / (1 << 20) / secs; }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t total = std::size_t(argc > 1 ? std::atoi(argv[1]) : 64) << 20;
    Agent agent;
    agent_state* st = agent_state_create();
    st->tcp_port = agent.port;
    // The transfer's own log lines would dominate the output.
    log_open("C:\\bench.log");

    std::string data(total, '\0');
    std::mt19937 rng(5);
    for (auto& ch : data) ch = char(rng());
    std::ofstream(agent.dir + "/c/src.bin", std::ios::binary) << data;

    connect_limit limit;
    connection_record* c = sock_connect_redirect("127.0.0.1", limit);
    if (!c) {
        std::fprintf(stderr, "connect to agentrun failed\n");
        return 1;
    }
    c->xfer.replied = 1;
    const int block = c->send_block;

    auto t0 = clock_type::now();
    int rc_send = cmd_send_file(c, "C:\\src.bin", "C:\\dst.bin", 0);
    double send_secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    t0 = clock_type::now();
    int rc_get = cmd_get_remote_file(c, "C:\\back.bin", "C:\\dst.bin", 0);
    double get_secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    sock_close(c, 0);
    if (rc_send != 0 || rc_get != 0) {
        std::fprintf(stderr, "transfer failed (send %d, fetch %d)\n", rc_send, rc_get);
        return 1;
    }
    const double raw_secs = ping_pong(block, total);

    std::printf("File transfer over loopback, %zu MiB, block %d bytes (payload %d)\n", total >> 20, block,
                block - 20);
    std::printf("  %-34s %9.1f MiB/s\n", "stop-and-wait bound (raw ping-pong)", mb_per_s(total, raw_secs));
    std::printf("  %-34s %9.1f MiB/s  (%.0f%% of the bound)\n", "send to agent (request 1)",
                mb_per_s(total, send_secs), 100.0 * raw_secs / send_secs);
    std::printf("  %-34s %9.1f MiB/s  (%.0f%% of the bound)\n", "fetch from agent (request 2)",
                mb_per_s(total, get_secs), 100.0 * raw_secs / get_secs);
    agent_state_destroy();
    return 0;
}
