// Start-up pieces that run in-process: the CurrentBaseDir environment and
// the host-type table.
#include <gtest/gtest.h>

#include "agent/base/state.h"
#include "agent/run/fts_main.h"
#include "platform/env.h"
#include "test_env.h"

namespace {

// The expectations show which lines become variables: CurrentBaseDir, MyCurrentBaseDir and the
// later CurrentBaseDirX=last line are set, while a line with no equals sign and OtherKey are not.
TEST(FtsMain, CurrentBaseDirLinesReachTheEnvironment) {
    kvetest::TempDrive c('C');
    // Each ScopedEnv clears its variable first, so any value seen afterwards can only come from
    // the configuration file.
    kvetest::ScopedEnv a("CurrentBaseDir", nullptr);
    kvetest::ScopedEnv b("CurrentBaseDirX", nullptr);
    kvetest::ScopedEnv d("MyCurrentBaseDir", nullptr);
    kvetest::write_file(c.native("etc/kveagent.cfg"),
                        "[TCPIPAGENT]\r\n"
                        "CurrentBaseDir=D:\\APPS\r\n"
                        "CurrentBaseDirX no equals sign\n"
                        "OtherKey=1\n"
                        "MyCurrentBaseDir=" + std::string(150, 'v') + "\n"
                        "CurrentBaseDirX=last");  // no line end: nothing lost
    fts_read_base_dir();
    // The "\r\n" ending is stripped from the value.
    EXPECT_EQ(plat::env_get("CurrentBaseDir"), "D:\\APPS");
    EXPECT_EQ(plat::env_get("MyCurrentBaseDir"), std::string(150, 'v'));
    // The last line has no line end, yet its value is still read.
    EXPECT_EQ(plat::env_get("CurrentBaseDirX"), "last");
    EXPECT_FALSE(plat::env_get("OtherKey"));
}

TEST(FtsMain, ParseOptionsSetsStateAndOuts) {
    agent_state* st = agent_state_create();
    ASSERT_TRUE(st);
    const char* args[] = {"agentrun", "-l", "c:\\log.txt", "-h", "Dos16", "-p", "7000x", "-n", "c:\\nls",
                          "-x", "val", "-s"};
    std::string log, x;
    int port = 0;
    fts_threaded = 1;
    EXPECT_EQ(fts_parse_options(int(std::size(args)), const_cast<char**>(args), &log, &port, &x), 0);
    EXPECT_EQ(log, "c:\\log.txt");
    // The trailing "x" of "7000x" is ignored, and the port lands both in the out value and in the
    // shared state.
    EXPECT_EQ(port, 7000);
    EXPECT_EQ(st->tcp_port.load(), 7000);
    EXPECT_EQ(st->host_type, 8);
    EXPECT_EQ(st->nls_path, "c:\\nls");
    EXPECT_EQ(x, "val");
    EXPECT_EQ(fts_threaded, 0);
    fts_threaded = 1;

    // This list has "-c", a negative port, "-q" and host type "x", and is expected to fail with
    // -4.
    const char* bad[] = {"agentrun", "-c", "x", "-p", "-1", "-q", "-h", "x"};
    EXPECT_EQ(fts_parse_options(int(std::size(bad)), const_cast<char**>(bad), &log, &port, &x), -4);
    agent_state_destroy();
}

}  // namespace
