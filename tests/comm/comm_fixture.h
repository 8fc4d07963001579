// Stub agent hooks for the communication library's tests: a settable wait
// limit, a received-byte counter, and this host announced as 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <string>

#include "comm/comm.h"
#include "test_env.h"

namespace commtest {

inline std::atomic<int> g_timeout{600};
inline std::atomic<long long> g_received{0};

inline void stub_add_received(int n) { g_received.fetch_add(n); }
inline int stub_timeout() { return g_timeout.load(); }

// CPU time (user + system) of the whole process, in seconds.
inline double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class CommTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "\etc\wlocalhost" on drive C:, which the test harness maps into scratch.
        kvetest::write_file(kvetest::scratch_dir() + "/c/etc/wlocalhost", "127.0.0.1\n");
        g_timeout = 600;
        comm_agent_hooks h;
        h.misc_add_received = stub_add_received;
        h.bdt_comm_packet_timeout = stub_timeout;
        comm_set_agent_hooks(h);
    }
    void TearDown() override { comm_set_agent_hooks(comm_agent_hooks{}); }
};

}  // namespace commtest
