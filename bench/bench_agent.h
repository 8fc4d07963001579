// The real agentrun for a benchmark, started as the tests start it, and the
// bytes a benchmark's peer sends it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent/wire/message.h"
#include "agent_support.h"
#include "test_env.h"

namespace bench {

// The wire bytes of a request as the benchmarks' peer sends it (a hello with
// its block sizes when the code is 8).
inline std::vector<uint8_t> wire_request(int32_t code) {
    request_record r;
    r.clear(code);
    r.set_ok(1);
    r.set_name("bench");
    r.set_send_block(2048);
    r.set_recv_block(2048);
    std::array<uint8_t, REQUEST_BUFFER_SIZE> image{};
    const auto encoded = request_encode(r, image);
    return std::vector<uint8_t>(encoded.begin(), encoded.end());
}

// The agent as the tests start it, its output discarded, in this process's
// scratch environment (made on first use, as a test program's main makes
// it). Ended when the process ends.
inline kvetest::AgentProcess& started_agent() {
    static kvetest::AgentProcess* agent = [] {
        if (!kvetest::prepare_scratch()) std::exit(1);
        std::atexit(kvetest::remove_scratch);  // after the agent has gone
        static kvetest::AgentProcess a;
        a.discard_output();
        if (!a.start()) {
            std::fprintf(stderr, "agentrun did not start\n");
            std::exit(1);
        }
        return &a;
    }();
    return *agent;
}

}  // namespace bench
