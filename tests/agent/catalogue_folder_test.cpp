// The catalogue folder that the real agentrun records in its file at each
// start (OperatingMsgCatDir), where the folder's name is one the file cannot
// hold as it stands: a line end in it would write a line of its own (here an
// allowed peer), and white space at its end would never read back. The agent
// reads its catalogues from the folder as given, leaves the key as it was,
// and says in its log which folder it did not record and why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent_support.h"
#include "test_env.h"
#include "tool_runner.h"

namespace fs = std::filesystem;
using namespace kvetest;

TEST(CatalogueFolder, ANameTheFileCannotHoldIsNeverRecorded) {
    const struct {
        const char* folder;  // below drive C:
        const char* named;   // how the log shows it, and why
    } cases[] = {
        {"c\nAllowedPeer01=127.0.0.2", "\"c:\\c\\nAllowedPeer01=127.0.0.2\" is not recorded as OperatingMsgCatDir "
                                       "in c:\\etc\\kveagent.cfg: the value holds a line end"},
        {"c\rAllowedPeer01=127.0.0.2", "\"c:\\c\\rAllowedPeer01=127.0.0.2\" is not recorded"},
        {"nls ", "\"c:\\nls \" is not recorded as OperatingMsgCatDir in c:\\etc\\kveagent.cfg: the name ends in "
                 "white space"},
        {"nls\t", "\"c:\\nls\\t\" is not recorded"},
    };
    const fs::path bin = fs::path(program_path("agentrun")).parent_path();
    for (const auto& c : cases) {
        AgentProcess agent("", {"-n", std::string("c:\\") + c.folder});
        agent.keep_config();
        const std::string cfg = agent.native("etc/kveagent.cfg");
        write_file(cfg, "[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\nOperatingMsgCatDir=C:\\old\n");
        fs::create_directories(agent.native(c.folder));
        for (const char* cat : {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"})
            fs::copy_file(bin / cat, agent.native(c.folder) + "/" + cat);

        std::string after_first;
        for (int run = 0; run < 3; ++run) {
            ASSERT_TRUE(agent.start()) << c.named << agent.output();
            EXPECT_EQ(hello_ok_from("127.0.0.1", agent.port()), 1) << c.named << " run " << run;
            EXPECT_EQ(hello_ok_from("127.0.0.2", agent.port()), 0) << c.named << " run " << run;
            EXPECT_TRUE(agent.wait_output(c.named)) << agent.output();
            agent.kill();
            const std::string text = read_file(cfg);
            if (run == 0) after_first = text;
            EXPECT_EQ(text, after_first) << c.named << " run " << run;
        }
        EXPECT_EQ(after_first.rfind("[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\nOperatingMsgCatDir=C:\\old\n", 0), 0u)
            << after_first;
        EXPECT_EQ(after_first.find("AllowedPeer01"), std::string::npos) << after_first;
        EXPECT_EQ(after_first.find("OperatingMsgCatDir", after_first.find("OperatingMsgCatDir") + 1),
                  std::string::npos)
            << after_first;
    }
}
