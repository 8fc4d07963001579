// Start-up of the agent as a service. For each round: agentd started as
// systemd starts it (a notify socket of our own, INVOCATION_ID, standard
// input from /dev/null), timed from the spawn to its READY=1 datagram and to
// the answer to its first hello; and, as the yardstick in the same run,
// agentrun timed from the spawn to the answer to its first hello. Then the
// CPU a paused agentd spends, next to an idle agentrun.
//
// BENCH_ROUNDS (default 20) and BENCH_IDLE_SECONDS (default 5) scale the run.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "agent/protocol.h"
#include "bench_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// A hello and its answer; false until the agent answers.
bool hello_answered(int port) {
    int s = bench::connect_to(port);
    if (s < 0) return false;
    request_record r;
    r.clear(MSG_HELLO);
    r.set_ok(1);
    r.set_name("bench");
    r.set_send_block(2048);
    r.set_recv_block(2048);
    std::vector<uint8_t> wire(r.message().begin(), r.message().end());
    msg_convert(wire, true);
    std::vector<uint8_t> answer(REQUEST_SIZE);
    bool ok = bench::write_all(s, wire.data(), wire.size()) && bench::read_exact(s, answer.data(), answer.size());
    ::close(s);
    return ok;
}

// One agent program in a scratch folder of its own.
struct Run {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    int notify = -1;

    Run(const char* program, bool service) {
        char templ[] = "/tmp/kvebench-XXXXXX";
        dir = mkdtemp(templ);
        std::filesystem::create_directories(dir + "/c/etc");
        std::ofstream(dir + "/c/etc/kveagent.cfg") << "[TCPIPAGENT]\n";
        auto bin = std::filesystem::path(program).parent_path();
        for (const char* cat : {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"})
            std::filesystem::copy_file(bin / cat, dir + "/c/etc/" + cat);
        int probe = bench::loopback_listener(port);
        ::close(probe);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("TEMP=") && !v.starts_with("NOTIFY_SOCKET=") && !v.starts_with("INVOCATION_ID="))
                env.emplace_back(v);
        }
        env.push_back("KVE_DRIVE_C=" + dir + "/c");
        env.push_back("KVE_REGISTRY=" + dir + "/registry.db");
        env.push_back("KVE_EVENTLOG_FILE=" + dir + "/events.txt");
        env.push_back("KVE_SHUTDOWN_COMMAND=/bin/true");
        env.push_back("KVE_REBOOT_COMMAND=/bin/true");
        if (service) {
            const std::string path = dir + "/notify.sock";
            notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
            ::bind(notify, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            env.push_back("NOTIFY_SOCKET=" + path);
            env.push_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
        }
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string p = std::to_string(port);
        const char* argv[] = {program, "-p", p.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), envp.data());
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Run() {
        ::kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (notify >= 0) ::close(notify);
        std::filesystem::remove_all(dir);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Waits for the datagram that holds text (10 s at most).
    bool notified(const char* text) {
        char buf[512];
        for (;;) {
            pollfd p{notify, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            ssize_t n = ::recv(notify, buf, sizeof buf - 1, 0);
            if (n < 0) return false;
            buf[n] = 0;
            if (std::strstr(buf, text)) return true;
        }
    }
    // Polls for the first answered hello (10 s at most); a refused connect
    // waits a millisecond in poll.
    bool first_hello() {
        for (int i = 0; i < 10000; ++i) {
            if (hello_answered(port)) return true;
            ::poll(nullptr, 0, 1);
        }
        return false;
    }
};

struct Stats {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double median() {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0 : ms[ms.size() / 2];
    }
};

}  // namespace

int main() {
    const int rounds = bench::env_int("BENCH_ROUNDS", 20);
    const int idle_seconds = bench::env_int("BENCH_IDLE_SECONDS", 5);
    Stats ready, service_hello, plain_hello;
    for (int i = 0; i < rounds; ++i) {
        {
            auto t0 = clock_type::now();
            Run d(KVE_AGENTD_PATH, true);
            if (!d.notified("READY=1")) {
                std::fprintf(stderr, "agentd did not report READY=1\n");
                return 1;
            }
            ready.add(ms_since(t0));
            if (!d.first_hello()) {
                std::fprintf(stderr, "agentd did not answer a hello\n");
                return 1;
            }
            service_hello.add(ms_since(t0));
        }
        {
            auto t0 = clock_type::now();
            Run r(KVE_AGENTRUN_PATH, false);
            if (!r.first_hello()) {
                std::fprintf(stderr, "agentrun did not answer a hello\n");
                return 1;
            }
            plain_hello.add(ms_since(t0));
        }
    }
    std::printf("start-up over %d rounds (median):\n", rounds);
    std::printf("  agentd   spawn to READY=1:      %8.2f ms\n", ready.median());
    std::printf("  agentd   spawn to first hello:  %8.2f ms\n", service_hello.median());
    std::printf("  agentrun spawn to first hello:  %8.2f ms (yardstick)\n", plain_hello.median());

    // CPU while paused, against an idle agentrun over the same time.
    Run d(KVE_AGENTD_PATH, true);
    Run r(KVE_AGENTRUN_PATH, false);
    if (!d.notified("READY=1") || !d.first_hello() || !r.first_hello()) return 1;
    ::kill(d.pid, SIGUSR1);
    if (!d.notified("STATUS=PAUSED")) return 1;
    const double d0 = bench::cpu_seconds(d.pid), r0 = bench::cpu_seconds(r.pid);
    ::poll(nullptr, 0, idle_seconds * 1000);
    const double d1 = bench::cpu_seconds(d.pid), r1 = bench::cpu_seconds(r.pid);
    std::printf("CPU over %d s: paused agentd %.3f ms, idle agentrun %.3f ms (yardstick)\n", idle_seconds,
                (d1 - d0) * 1000, (r1 - r0) * 1000);
    return 0;
}
