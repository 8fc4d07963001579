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

#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/conn/connect.h"
#include "agent/conn/connection.h"
#include "agent/transfer/file_transfer.h"

#include "bench_agent.h"
#include "bench_support.h"

namespace {

using bench::connect_to;
using bench::loopback_listener;
using bench::read_exact;
using bench::write_all;

using clock_type = std::chrono::steady_clock;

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
    kvetest::AgentProcess& agent = bench::started_agent();
    // This side reads and writes the agent's own drive C:.
    setenv("KVE_DRIVE_C", agent.drive_c().c_str(), 1);
    agent_state* st = agent_state_create();
    st->tcp_port = agent.port();
    // The transfer's own log lines would dominate the output.
    log_open("C:\\bench.log");

    std::string data(total, '\0');
    std::mt19937 rng(5);
    for (auto& ch : data) ch = char(rng());
    std::ofstream(agent.native("src.bin"), std::ios::binary) << data;

    connect_limit limit;
    connection_record* c = sock_connect_redirect("127.0.0.1", limit);
    if (!c) {
        std::fprintf(stderr, "connect to agentrun failed\n");
        return 1;
    }
    c->wire.replied = 1;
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
