// The configuration that `make run` writes for the agent it starts: only this
// machine may connect, and a file that is already there stays as it is.
#include <filesystem>

#include <gtest/gtest.h>

#include "agent_support.h"
#include "test_env.h"
#include "tool_runner.h"

using namespace kvetest;

namespace {

namespace fs = std::filesystem;

ToolResult run_config(const std::string& file) { return run_program("/bin/sh", {KVE_RUN_CONFIG_SCRIPT, file}); }

TEST(MakeRun, NewConfigurationLetsOnlyThisMachineIn) {
    const std::string cfg = make_temp_dir("make-run-") + "/c/etc/kveagent.cfg";
    auto r = run_config(cfg);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the file: nothing of its making left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(cfg).parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kveagent.cfg"});
    const std::string text = read_file(cfg);
    const auto section = text.find("[TCPIPAGENT]\n");
    ASSERT_NE(section, std::string::npos) << text;

    // The agent with exactly that file.
    AgentProcess agent(text.substr(section + 13));
    agent.add_cfg_text(text.substr(0, section));
    ASSERT_TRUE(agent.start()) << agent.output();
    AgentPeer local;
    ASSERT_TRUE(local.connect(agent.port()));
    auto hello = local.hello();
    ASSERT_TRUE(hello) << agent.output();
    EXPECT_EQ(hello->ok(), 1);
    // Another address of this machine stands for any other host.
    AgentPeer other;
    const int fd = connect_from("127.0.0.2", agent.port());
    ASSERT_GE(fd, 0);
    other.adopt(fd);
    auto refused = other.hello();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->ok(), 0);
    EXPECT_TRUE(other.wait_closed());
    EXPECT_EQ(agent.output().find("every peer is allowed"), std::string::npos) << agent.output();
    ASSERT_TRUE(local.request(13));
    EXPECT_EQ(agent.wait_exit(), 0);

    // The developer's own file, even an empty one, is never rewritten.
    for (const char* own : {"[TCPIPAGENT]\r\nClientName=mine\r\n", ""}) {
        write_file(cfg, own);
        r = run_config(cfg);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(cfg), own);
    }
}

}  // namespace
