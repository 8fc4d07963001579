// File transfer throughput over loopback, both directions, against the
// stop-and-wait bound of the same block size: a raw socket ping-pong (one
// block out, one 20-byte answer back) measured in the same run. The transfer
// protocol waits for every acknowledgement, so the ping-pong is what the
// kernel alone allows; the ratio shows what the agent's own work costs. And a
// compressed transfer (compress(1) data decoded as it arrives) against the
// same decoded bytes sent plain. And a small tar stream (two 1 KiB files)
// extracted by the agent against the same bytes sent as a plain file: what
// an extraction adds to a request of its own (KVE_BENCH_SMALL_RUNS runs,
// default 15, each into a new folder and a new file).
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "sample_data.h"

namespace {

using bench::connect_to;
using bench::loopback_listener;
using bench::read_exact;
using bench::write_all;

using clock_type = std::chrono::steady_clock;

// The far end of the ping-pong: reads blocks, answers each with 20 bytes.
void pong(int ls, int block) {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf(std::size_t(block), 0);
    uint8_t ack[20] = {};
    while (read_exact(c, buf.data(), buf.size()) && write_all(c, ack, sizeof ack)) {
    }
    ::close(c);
}

// Stop-and-wait over a raw loopback socket: blocks of block bytes, each
// answered with 20 bytes, total bytes of payload. The far end is a thread of
// this process, or (process) a process of its own as the agent is: a switch
// between processes costs more than one between threads. Seconds taken.
double ping_pong(int block, std::size_t total, bool process) {
    int port = 0;
    int ls = loopback_listener(port);
    std::thread server;
    pid_t child = -1;
    if (process) {
        // The child only makes system calls and ends with _exit.
        child = ::fork();
        if (child == 0) {
            pong(ls, block);
            ::_exit(0);
        }
    } else {
        server = std::thread(pong, ls, block);
    }
    int s = connect_to(port);
    std::vector<uint8_t> buf(std::size_t(block), 1);
    uint8_t ack[20];
    const std::size_t payload = std::size_t(block) - 20;
    auto t0 = clock_type::now();
    for (std::size_t sent = 0; sent < total; sent += payload)
        if (!write_all(s, buf.data(), buf.size()) || !read_exact(s, ack, sizeof ack)) break;
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    ::close(s);
    if (process) {
        if (child > 0) ::waitpid(child, nullptr, 0);
    } else {
        server.join();
    }
    ::close(ls);
    return secs;
}

double mb_per_s(std::size_t bytes, double secs) { return double(bytes) / (1 << 20) / secs; }

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// One file sent to the agent (request 1) over c: seconds, or < 0 on a failure.
double timed_send(connection_record* c, const char* source, const char* dest, int32_t flags) {
    const auto t0 = clock_type::now();
    return cmd_send_file(c, source, dest, flags) == 0 ? seconds_since(t0) : -1;
}

// The small tar stream against the same bytes sent plain, runs times each,
// alternating which goes first; false when a request failed.
bool small_tar(connection_record* c, kvetest::AgentProcess& agent, int runs, std::vector<double>& tar_s,
               std::vector<double>& plain_s) {
    const std::string tree = agent.native("small");
    std::filesystem::create_directories(tree);
    std::mt19937 rng(9);
    for (const char* name : {"one.bin", "two.bin"}) {
        std::string data(1024, '\0');
        for (auto& ch : data) ch = char(rng());
        std::ofstream(tree + "/" + name, std::ios::binary) << data;
    }
    if (std::system(("cd '" + tree + "' && tar -cf ../small.tar one.bin two.bin").c_str()) != 0) return false;
    for (int run = 0; run < runs; ++run) {
        const std::string n = std::to_string(run);
        const std::string tar_dest = "C:\\untar" + n, plain_dest = "C:\\plain" + n + ".tar";
        double t = 0, p = 0;
        for (int side = 0; side < 2; ++side) {
            if ((side + run) % 2 == 0) t = timed_send(c, "C:\\small.tar", tar_dest.c_str(), XFER_TAR);
            else p = timed_send(c, "C:\\small.tar", plain_dest.c_str(), 0);
        }
        if (t < 0 || p < 0) return false;
        tar_s.push_back(t);
        plain_s.push_back(p);
    }
    return std::filesystem::file_size(agent.native("untar0/two.bin")) == 1024;
}

}  // namespace

// argv[1] or KVE_BENCH_MB: MiB per transfer (default 64); KVE_BENCH_RUNS:
// runs (default 3). The compressed transfer sends compress(1) data of text
// that decodes to the same size, against that text sent plain.
int main(int argc, char** argv) {
    bench::pin_from_env();
    const int mib = argc > 1 ? std::atoi(argv[1]) : bench::env_int("KVE_BENCH_MB", 64);
    const std::size_t total = std::size_t(mib > 0 ? mib : 64) << 20;
    const int runs = bench::env_int("KVE_BENCH_RUNS", 3);
    kvetest::AgentProcess& agent = bench::started_agent();
    // This side reads and writes the agent's own drive C:.
    setenv("KVE_DRIVE_C", agent.drive_c().c_str(), 1);
    agent_state* st = agent_state_create();
    st->tcp_port = agent.port();
    // The transfer's own log lines would dominate the output.
    log_open("C:\\bench.log");

    {
        std::string data(total, '\0');
        std::mt19937 rng(5);
        for (auto& ch : data) ch = char(rng());
        std::ofstream(agent.native("src.bin"), std::ios::binary) << data;
        const auto text = bench::text_data(total);
        std::ofstream(agent.native("text.txt"), std::ios::binary)
            .write(reinterpret_cast<const char*>(text.data()), std::streamsize(text.size()));
    }
    const std::string text_path = agent.native("text.txt");
    if (std::system(("compress -f -c -b16 '" + text_path + "' > '" + text_path + ".Z'").c_str()) != 0) {
        std::fprintf(stderr, "compress failed (is ncompress installed?)\n");
        return 1;
    }

    connect_limit limit;
    connection_record* c = sock_connect_redirect("127.0.0.1", limit, LOG_WARNING);
    if (!c) {
        std::fprintf(stderr, "connect to agentrun failed\n");
        return 1;
    }
    c->wire.replied = 1;
    const int block = c->send_block;

    std::vector<double> send_r, get_r, send_pr, get_pr, z_r, raw_s, proc_s, send_s, get_s, z_s, plain_s;
    for (int run = 0; run < runs; ++run) {
        // Each run writes new files: replacing a file adds a flush to disk
        // (a replaced file must survive a crash whole), which is the disk's
        // cost, not the transfer's.
        for (const char* name : {"dst.bin", "back.bin", "text.out", "text.dec"})
            std::filesystem::remove(agent.native(name));
        const double send_secs = timed_send(c, "C:\\src.bin", "C:\\dst.bin", 0);
        auto t0 = clock_type::now();
        const int rc_get = cmd_get_remote_file(c, "C:\\back.bin", "C:\\dst.bin", 0);
        const double get_secs = seconds_since(t0);
        const double plain_secs = timed_send(c, "C:\\text.txt", "C:\\text.out", 0);
        const double z_secs = timed_send(c, "C:\\text.txt.Z", "C:\\text.dec", XFER_COMPRESS);
        if (send_secs < 0 || rc_get != 0 || plain_secs < 0 || z_secs < 0) {
            std::fprintf(stderr, "transfer failed in run %d\n", run + 1);
            return 1;
        }
        const double raw_secs = ping_pong(block, total, false);
        const double proc_secs = ping_pong(block, total, true);
        raw_s.push_back(raw_secs);
        proc_s.push_back(proc_secs);
        send_pr.push_back(proc_secs / send_secs);
        get_pr.push_back(proc_secs / get_secs);
        send_s.push_back(send_secs);
        get_s.push_back(get_secs);
        plain_s.push_back(plain_secs);
        z_s.push_back(z_secs);
        send_r.push_back(raw_secs / send_secs);
        get_r.push_back(raw_secs / get_secs);
        z_r.push_back(z_secs / plain_secs);
    }
    std::vector<double> small_tar_s, small_plain_s;
    if (!small_tar(c, agent, bench::env_int("KVE_BENCH_SMALL_RUNS", 15), small_tar_s, small_plain_s)) {
        std::fprintf(stderr, "the small tar stream failed\n");
        return 1;
    }
    sock_close(c, 0);
    std::ifstream a(agent.native("text.txt"), std::ios::binary), b(agent.native("text.dec"), std::ios::binary);
    if (!std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {})) {
        std::fprintf(stderr, "the decoded transfer differs from the text\n");
        return 1;
    }

    std::printf("File transfer over loopback, %zu MiB, block %d bytes (payload %d), %d runs (median MiB/s)\n",
                total >> 20, block, block - 20, runs);
    std::printf("  %-44s %9.1f MiB/s\n", "raw ping-pong, two threads", mb_per_s(total, bench::median(raw_s)));
    std::printf("  %-44s %9.1f MiB/s\n", "raw ping-pong, two processes", mb_per_s(total, bench::median(proc_s)));
    std::printf("  %-44s %9.1f MiB/s\n", "send to agent (request 1)", mb_per_s(total, bench::median(send_s)));
    std::printf("  %-44s %9.1f MiB/s\n", "fetch from agent (request 2)", mb_per_s(total, bench::median(get_s)));
    std::printf("  %-44s %9.1f MiB/s\n", "text sent plain", mb_per_s(total, bench::median(plain_s)));
    std::printf("  %-44s %9.1f MiB/s (decoded)\n", "text sent as compress(1) data, decoded", mb_per_s(total, bench::median(z_s)));
    std::printf("Ratios:\n");
    bench::print_ratio("request 1 / ping-pong, threads (speed)", send_r, ">= 0.9");
    bench::print_ratio("request 2 / ping-pong, threads (speed)", get_r, ">= 0.9");
    bench::print_ratio("request 1 / ping-pong, processes (speed)", send_pr, ">= 0.9");
    bench::print_ratio("request 2 / ping-pong, processes (speed)", get_pr, ">= 0.9");
    bench::print_ratio("compressed / plain (time)", z_r, "<= 1.3");
    const double small_tar_ms = bench::median(small_tar_s) * 1e3, small_plain_ms = bench::median(small_plain_s) * 1e3;
    std::printf("Two 1 KiB files, %zu runs (median ms):\n", small_tar_s.size());
    std::printf("  %-44s %9.2f ms\n", "tar stream, extracted", small_tar_ms);
    std::printf("  %-44s %9.2f ms\n", "the same bytes sent plain", small_plain_ms);
    std::printf("  %-44s %6.2fx  (goal <= 3)\n", "tar / plain (time, medians)", small_tar_ms / small_plain_ms);
    agent_state_destroy();
    return 0;
}
