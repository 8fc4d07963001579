// The Debian package as `make deb` makes it from this build tree: its name,
// metadata and file list as dpkg-deb reads them, stripped binaries, its
// installation script, and the unpacked agent answering a hello under the
// shipped sample configuration, which lets the loopback in and no one else.
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_support.h"
#include "test_env.h"
#include "tool_runner.h"

using namespace kvetest;

namespace {

namespace fs = std::filesystem;

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string field(const std::string& deb, const char* name) {
    return trim(run_program("/usr/bin/dpkg-deb", {"-f", deb, name}).out);
}

// The package's regular files, as "./path".
std::set<std::string> files_of(const std::string& deb) {
    auto r = run_program("/usr/bin/dpkg-deb", {"-c", deb});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> files;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '-') continue;
        files.insert(line.substr(line.rfind(' ') + 1));
    }
    return files;
}

TEST(DebPackage, MadeFromTheInstallRulesAndItsAgentRuns) {
    const std::string out = make_temp_dir("deb-");
    auto r = run_program(KVE_CPACK_COMMAND, {"--config", std::string(KVE_BUILD_DIR) + "/KvePackageConfig.cmake", "-B", out},
                         {}, {}, 300);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string arch = trim(run_program("/usr/bin/dpkg", {"--print-architecture"}).out);
    const std::string deb = out + "/kve-agent_" + KVE_VERSION + "_" + arch + ".deb";
    ASSERT_TRUE(fs::is_regular_file(deb)) << r.out;

    EXPECT_EQ(field(deb, "Package"), "kve-agent");
    EXPECT_EQ(field(deb, "Version"), KVE_VERSION);
    EXPECT_EQ(field(deb, "Architecture"), arch);
    // Dependencies come from the binaries themselves.
    const std::string depends = field(deb, "Depends");
    for (const char* lib : {"libc6", "libsqlite3-0", "libsystemd0", "libssl3", "libx11-6"})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;

    std::set<std::string> expect = {
        "./usr/sbin/agentd",
        "./usr/bin/agentrun",
        "./usr/lib/kve/libgaugebar.so",
        "./usr/lib/kve/libnetlayer.so",
        "./usr/lib/kve/libtcpxport.so",
        "./usr/lib/kve/zkn.ini.sample",
        "./usr/share/kve/nls/agtmsg.cat",
        "./usr/share/kve/nls/remmsg.cat",
        "./usr/share/kve/nls/remhmsg.cat",
        "./lib/systemd/system/kve-agent.service",
        "./etc/kveagent.cfg.sample",
    };
    for (const auto& tool : words_of(KVE_TOOL_NAMES)) expect.insert("./usr/bin/" + tool);
    EXPECT_EQ(files_of(deb), expect);

    const std::string root = out + "/root";
    r = run_program("/usr/bin/dpkg", {"-x", deb, root});
    ASSERT_EQ(r.status, 0) << r.err;
    // Stripped: no symbol table, no debug information.
    for (const char* bin : {"/usr/sbin/agentd", "/usr/bin/agentrun", "/usr/bin/cfgpatch", "/usr/lib/kve/libgaugebar.so"}) {
        r = run_program("/usr/bin/readelf", {"-S", "-W", root + bin});
        ASSERT_EQ(r.status, 0) << bin;
        EXPECT_EQ(r.out.find(".debug_info"), std::string::npos) << bin;
        EXPECT_EQ(r.out.find(".symtab"), std::string::npos) << bin;
    }
    // The configuration file itself is the administrator's: never shipped.
    EXPECT_FALSE(fs::exists(root + "/etc/kveagent.cfg"));
    const std::string unit = read_file(root + "/lib/systemd/system/kve-agent.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/sbin/agentd -n /usr/share/kve/nls\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nConditionPathExists=/etc/kveagent.cfg\n"), std::string::npos) << unit;

    // The installation makes the state folder, root's alone (run here on a
    // root of the test's own, as "dpkg --root" runs it).
    const std::string control = out + "/control";
    r = run_program("/usr/bin/dpkg-deb", {"-e", deb, control});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string target = out + "/target";
    fs::create_directories(target);
    r = run_program(control + "/postinst", {"configure"}, {{"DPKG_ROOT", target}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(unsigned(fs::status(target + "/var/lib/kve").permissions()) & 0777u, 0700u);

    // The unpacked agentrun on a drive of the test's own, with the shipped
    // sample as its configuration and the package's catalogues (drive D: is
    // the unpacked tree).
    const std::string sample = read_file(root + "/etc/kveagent.cfg.sample");
    const auto section = sample.find("[TCPIPAGENT]\n");
    ASSERT_NE(section, std::string::npos);
    AgentProcess agent(sample.substr(section + 13), {"-n", "D:\\usr\\share\\kve\\nls"});
    agent.add_cfg_text(sample.substr(0, section));
    agent.set_program(root + "/usr/bin/agentrun");
    agent.set_env("KVE_DRIVE_D", root);
    ASSERT_TRUE(agent.start()) << agent.output();
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    auto hello = p.hello();
    ASSERT_TRUE(hello) << agent.output();
    EXPECT_EQ(hello->ok(), 1);
    // Another address of this machine is not the loopback the sample names.
    AgentPeer stranger;
    const int fd = connect_from("127.0.0.2", agent.port());
    ASSERT_GE(fd, 0);
    stranger.adopt(fd);
    auto refused = stranger.hello();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->ok(), 0);
    EXPECT_TRUE(stranger.wait_closed());
    ASSERT_TRUE(p.request(13));
    EXPECT_EQ(agent.wait_exit(), 0);
}

}  // namespace
