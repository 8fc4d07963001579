// The installed tree: its layout, the unit and its ExecStart run as written,
// a package script finding every tool by the unit's PATH, and a reinstall
// that keeps the configuration an administrator edited.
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
    // agentrun in bin; the configuration tools in a folder of their own, off
    // every user's PATH.
    EXPECT_TRUE(fs::is_regular_file(root + "/bin/agentrun"));
    const auto tools = words_of(KVE_TOOL_NAMES);
    for (const auto& tool : tools) {
        EXPECT_TRUE(fs::is_regular_file(root + "/lib/kve/bin/" + tool)) << tool;
        EXPECT_FALSE(fs::exists(root + "/bin/" + tool)) << tool;
    }
    for (const char* doc : {"copyright", "changelog.gz"})
        EXPECT_TRUE(fs::is_regular_file(root + "/share/doc/kve-agent/" + doc)) << doc;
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
    const std::string direct_unit = read_file(direct + "/lib/systemd/system/kve-agent.service");
    EXPECT_EQ(unit_keys(direct_unit).at("ExecStart"), direct + "/sbin/agentd -n " + direct + "/share/kve/nls");

    // A package script run by the service finds every tool by name through
    // the unit's PATH. (The agent's drive C: is the test's own; D: is the
    // prefix, for the catalogues.)
    NotifySocket direct_notify;
    AgentProcess service("", {"-n", "D:\\share\\kve\\nls"});
    as_service(service, direct_notify);
    service.set_program(direct + "/sbin/agentd");
    service.set_env("KVE_DRIVE_D", direct);
    std::istringstream lines(direct_unit);
    bool path_set = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Environment=")) continue;
        const auto eq = line.find('=', 12);
        service.set_env(line.substr(12, eq - 12), line.substr(eq + 1));
        path_set = path_set || line.starts_with("Environment=PATH=");
    }
    EXPECT_TRUE(path_set) << direct_unit;
    std::string script = "for t in " + std::string(KVE_TOOL_NAMES) +
                         "; do command -v \"$t\" || echo \"missing $t\"; done > \"$KVE_DRIVE_C/found.txt\"\n";
    write_file(service.native("tools.sh"), script);
    ASSERT_TRUE(service.start()) << service.output();
    AgentPeer runner;
    ASSERT_TRUE(runner.connect(service.port()));
    auto greeted = runner.hello();
    ASSERT_TRUE(greeted);
    EXPECT_EQ(greeted->ok(), 1);
    ASSERT_TRUE(runner.run("C:\\tools.sh", "tools.sh"));
    auto reply = runner.recv_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ok, 1);
    std::string found;
    for (const auto& tool : tools) found += direct + "/lib/kve/bin/" + tool + "\n";
    EXPECT_EQ(read_file(service.native("found.txt")), found);
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.wait_exit(), 0);
}

}  // namespace
