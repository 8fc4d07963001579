// Start-up of the agent as a service. For each round: agentd started as
// systemd starts it (a notify socket of our own, INVOCATION_ID, standard
// input from /dev/null), timed from the spawn to its READY=1 datagram and to
// the answer to its first hello; and, as the yardstick in the same run,
// agentrun timed from the spawn to the answer to its first hello. Then the
// CPU a paused agentd spends, next to an idle agentrun.
//
// BENCH_ROUNDS (default 20) and BENCH_IDLE_SECONDS (default 5) scale the run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "agent/wire/message.h"
#include "bench_agent.h"
#include "bench_support.h"
#include "service_support.h"
#include "test_env.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// A hello and its answer; false until the agent answers.
bool hello_answered(int port) {
    int s = bench::connect_to(port);
    if (s < 0) return false;
    const std::vector<uint8_t> wire = bench::wire_request(MSG_HELLO);
    std::vector<uint8_t> answer(REQUEST_SIZE);
    bool ok = bench::write_all(s, wire.data(), wire.size()) && bench::read_exact(s, answer.data(), answer.size());
    ::close(s);
    return ok;
}

// One agent program in a drive of its own: agentd started as systemd starts
// it, or agentrun.
struct Run {
    kvetest::NotifySocket notify;
    kvetest::AgentProcess agent;

    explicit Run(bool service) {
        if (service) kvetest::as_service(agent, notify);
        agent.discard_output();
        agent.start(false);
    }
    pid_t pid() const { return agent.pid(); }
    bool notified(const std::string& text) { return notify.wait_for(text, 10); }
    // Polls for the first answered hello (10 s at most); a refused connect
    // waits a millisecond in poll.
    bool first_hello() {
        for (int i = 0; i < 10000; ++i) {
            if (hello_answered(agent.port())) return true;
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
    if (!kvetest::prepare_scratch()) return 1;
    std::atexit(kvetest::remove_scratch);
    const int rounds = bench::env_int("BENCH_ROUNDS", 20);
    const int idle_seconds = bench::env_int("BENCH_IDLE_SECONDS", 5);
    Stats ready, service_hello, plain_hello;
    for (int i = 0; i < rounds; ++i) {
        {
            auto t0 = clock_type::now();
            Run d(true);
            if (!d.notified(kvetest::kRunning)) {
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
            Run r(false);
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
    Run d(true);
    Run r(false);
    if (!d.notified(kvetest::kRunning) || !d.first_hello() || !r.first_hello()) return 1;
    ::kill(d.pid(), SIGUSR1);
    if (!d.notified(kvetest::kPaused)) return 1;
    const double d0 = bench::cpu_seconds(d.pid()), r0 = bench::cpu_seconds(r.pid());
    ::poll(nullptr, 0, idle_seconds * 1000);
    const double d1 = bench::cpu_seconds(d.pid()), r1 = bench::cpu_seconds(r.pid());
    std::printf("CPU over %d s: paused agentd %.3f ms, idle agentrun %.3f ms (yardstick)\n", idle_seconds,
                (d1 - d0) * 1000, (r1 - r0) * 1000);
    return 0;
}
