// The installed tree: its layout, the unit and its ExecStart run as written,
// and a reinstall that keeps the configuration an administrator edited.
#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_support.h"
#include "service_support.h"
#include "test_env.h"
#include "tool_runner.h"

using namespace kvetest;

namespace {

namespace fs = std::filesystem;

ToolResult install(const std::string& prefix, const std::optional<std::string>& destdir) {
    return run_program(KVE_CMAKE_COMMAND, {"--install", KVE_BUILD_DIR, "--prefix", prefix},
                       {{"DESTDIR", destdir}}, {}, 300);
}

// The unit's "key=value" lines (comments and section headers left out).
std::map<std::string, std::string> unit_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        auto eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string runpath_of(const std::string& program) {
    auto r = run_program("/usr/bin/readelf", {"-d", program});
    auto at = r.out.find("Library runpath: [");
    if (at == std::string::npos) return "";
    at += 18;
    return r.out.substr(at, r.out.find(']', at) - at);
}

// Installed with DESTDIR into a staging folder that stands for the machine's
// root: drive C: of the installed agent.
TEST(Install, StagedTreeRunsAsTheUnitSaysAndPrefixIsNamed) {
    const std::string stage = make_temp_dir("stage-");
    const std::string prefix = "/opt/kve";
    const std::string root = stage + prefix;
    auto r = install(prefix, stage);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_TRUE(fs::is_regular_file(root + "/sbin/agentd"));
    EXPECT_FALSE(fs::exists(root + "/bin/agentd"));
    std::vector<std::string> programs = {"agentrun"};
    for (const auto& tool : words_of(KVE_TOOL_NAMES)) programs.push_back(tool);
    for (const auto& p : programs) EXPECT_TRUE(fs::is_regular_file(root + "/bin/" + p)) << p;
    for (const char* lib : {"libgaugebar.so", "libnetlayer.so", "libtcpxport.so"})
        EXPECT_TRUE(fs::is_regular_file(root + "/lib/kve/" + lib)) << lib;
    for (const char* cat : {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"})
        EXPECT_TRUE(fs::is_regular_file(root + "/share/kve/nls/" + cat)) << cat;
    EXPECT_TRUE(fs::is_regular_file(root + "/etc/kveagent.cfg.sample"));
    EXPECT_FALSE(fs::exists(root + "/etc/kveagent.cfg"));
    // Both agent programs find their run-time libraries in the installed tree.
    EXPECT_EQ(runpath_of(root + "/sbin/agentd"), "$ORIGIN/../lib/kve");
    EXPECT_EQ(runpath_of(root + "/bin/agentrun"), "$ORIGIN/../lib/kve");

    const auto keys = unit_keys(read_file(root + "/lib/systemd/system/kve-agent.service"));
    const std::map<std::string, std::string> expect = {
        {"Description", "KVE Agent"},
        {"Wants", "network-online.target"},
        {"After", "network-online.target"},
        {"Type", "notify"},
        {"ExecStart", "/opt/kve/sbin/agentd -n /opt/kve/share/kve/nls"},
        {"KillMode", "process"},
        {"WantedBy", "multi-user.target"},
    };
    for (const auto& [key, value] : expect) {
        auto it = keys.find(key);
        ASSERT_NE(it, keys.end()) << key;
        EXPECT_EQ(it->second, value) << key;
    }

    // The administrator's configuration: the sample with a name set. A
    // reinstall renews the sample and leaves it alone.
    std::string config = read_file(root + "/etc/kveagent.cfg.sample");
    const auto name_at = config.find(";ClientName=@h");
    ASSERT_NE(name_at, std::string::npos);
    config.replace(name_at, 14, "ClientName=staged");
    write_file(stage + "/etc/kveagent.cfg", config);
    write_file(root + "/etc/kveagent.cfg.sample", "edited sample");
    r = install(prefix, stage);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(stage + "/etc/kveagent.cfg"), config);
    EXPECT_NE(read_file(root + "/etc/kveagent.cfg.sample"), "edited sample");

    // ExecStart as written, on the staged root, plus a port of its own.
    auto exec = words_of(keys.at("ExecStart"));
    ASSERT_EQ(exec.size(), 3u);
    NotifySocket notify;
    AgentProcess agent("", {exec[1], exec[2]});
    as_service(agent, notify);
    agent.set_program(stage + exec[0]);
    agent.set_env("KVE_DRIVE_C", stage);
    ASSERT_TRUE(agent.start()) << agent.output();
    EXPECT_TRUE(notify.wait_for(kRunning));
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    auto hello = p.hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->ok(), 1);
    EXPECT_EQ(hello->name(), "staged");
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait_exit(), 0);

    // Without DESTDIR the prefix itself is where everything goes, and what
    // the unit names. (One test: installs of one build tree never overlap.)
    const std::string direct = make_temp_dir("prefix-");
    r = install(direct, std::nullopt);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(direct + "/sbin/agentd"));
    EXPECT_EQ(unit_keys(read_file(direct + "/lib/systemd/system/kve-agent.service")).at("ExecStart"),
              direct + "/sbin/agentd -n " + direct + "/share/kve/nls");
}

}  // namespace
