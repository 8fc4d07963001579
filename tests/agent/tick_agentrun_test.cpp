// The tick thread in the real agentrun: it runs the periodic address update,
// costs nothing while idle, and the program carries no X11 of its own (the
// progress-bar library brings it only while a window is shown).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "agent_support.h"
#include "test_env.h"
#include "tool_runner.h"

using namespace kvetest;

namespace {

TEST(TickAgentrun, ProgramsNeedNoX11) {
    int checked = 0;
    for (const char* program : {"agentrun", "agentd"}) {
        std::filesystem::path path = program_path(program);
        if (!std::filesystem::exists(path)) continue;  // agentd is not built everywhere
        auto r = run_program("/usr/bin/readelf", {"-d", path.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos) << program;
        EXPECT_EQ(r.out.find("libX11"), std::string::npos) << program << "\n" << r.out;
        ++checked;
    }
    EXPECT_GE(checked, 1);
}

TEST(TickAgentrun, PeriodicUpdateRunsFromTheTickThreadAndIdleCostsNothing) {
    // Ticks of 10 ms make the shortest interval (5 minutes, 150 ticks) 1.5 s.
    ScopedEnv period("KVE_TICK_MS", "10");
    AgentProcess agent("AutoUpdateIP=Y\nAlwaysUpdate=Y\nUpdateIPInterval=5\n");
    ASSERT_TRUE(agent.start());
    // This build's address update is a stand-in that fails: the failure is
    // logged each interval, and retried.
    EXPECT_TRUE(agent.wait_output("Unable to update remote server.", 30, 2)) << agent.output();

    EXPECT_LE(agent.cpu_ticks_over(2000), 5) << "clock ticks in 2 s of 10 ms wake-ups";
    agent.kill();
}

}  // namespace
