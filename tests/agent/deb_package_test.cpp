// The Debian package as `make deb` makes it from this build tree: its name,
// metadata and file list as dpkg-deb reads them, stripped binaries, its
// conffiles, copyright and changelog, the configuration tools off the users'
// PATH and on the service's, the unpacked agent answering a hello under the
// shipped sample configuration, which lets the loopback in and no one else,
// and its maintainer scripts run for a root of their own ("dpkg --root");
// and the package `make deb` builds with Debian's hardening flags.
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

// The lines of a text, without their line ends.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// Each test makes the package anew from the build tree, into a folder of its
// own, and unpacks its control files.
class DebPackage : public ::testing::Test {
protected:
    std::string out = make_temp_dir("deb-");
    std::string arch;
    std::string deb;
    std::string control = out + "/control";

    void SetUp() override {
        auto r = run_program(KVE_CPACK_COMMAND,
                             {"--config", std::string(KVE_BUILD_DIR) + "/KvePackageConfig.cmake", "-B", out}, {}, {}, 300);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        arch = trim(run_program("/usr/bin/dpkg", {"--print-architecture"}).out);
        deb = out + "/kve-agent_" + KVE_VERSION + "_" + arch + ".deb";
        ASSERT_TRUE(fs::is_regular_file(deb)) << r.out;
        r = run_program("/usr/bin/dpkg-deb", {"-e", deb, control});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(DebPackage, MadeFromTheInstallRulesAndItsAgentRuns) {
    EXPECT_EQ(field(deb, "Package"), "kve-agent");
    EXPECT_EQ(field(deb, "Version"), KVE_VERSION);
    EXPECT_EQ(field(deb, "Architecture"), arch);
    // Dependencies come from the binaries themselves, and from the scripts.
    const std::string depends = field(deb, "Depends");
    for (const char* lib : {"libc6", "libsqlite3-0", "libsystemd0", "libssl3", "libx11-6", "init-system-helpers"})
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
        "./usr/share/doc/kve-agent/copyright",
        "./usr/share/doc/kve-agent/changelog.gz",
    };
    // The configuration tools lie in a folder of their own, none in
    // /usr/bin: typed by hand, rebootnt would switch the machine off.
    const std::string tool_dir = "/usr/lib/kve/bin";
    const auto tools = words_of(KVE_TOOL_NAMES);
    ASSERT_EQ(tools.size(), 15u);
    for (const auto& tool : tools) expect.insert("." + tool_dir + "/" + tool);
    const auto files = files_of(deb);
    EXPECT_EQ(files, expect);
    for (const auto& f : files) EXPECT_TRUE(!f.starts_with("./usr/bin/") || f == "./usr/bin/agentrun") << f;

    // Every file under /etc is a conffile: an administrator's change to it
    // survives an upgrade.
    std::set<std::string> etc;
    for (const auto& f : files)
        if (f.starts_with("./etc/")) etc.insert(f.substr(1));
    EXPECT_FALSE(etc.empty());
    EXPECT_EQ(lines_of(read_file(control + "/conffiles")), etc);

    const std::string root = out + "/root";
    auto r = run_program("/usr/bin/dpkg", {"-x", deb, root});
    ASSERT_EQ(r.status, 0) << r.err;
    // The copyright file in the machine-readable form, and a changelog whose
    // latest entry is this version.
    EXPECT_TRUE(read_file(root + "/usr/share/doc/kve-agent/copyright")
                    .starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    r = run_program("/bin/gzip", {"-dc", root + "/usr/share/doc/kve-agent/changelog.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(out + "/changelog", r.out);
    r = run_program("/usr/bin/dpkg-parsechangelog", {"-l", out + "/changelog", "-S", "Source"});
    EXPECT_EQ(trim(r.out), "kve-agent") << r.err;
    r = run_program("/usr/bin/dpkg-parsechangelog", {"-l", out + "/changelog", "-S", "Version"});
    EXPECT_EQ(trim(r.out), KVE_VERSION) << r.err;

    // Stripped: no symbol table, no debug information.
    for (const char* bin :
         {"/usr/sbin/agentd", "/usr/bin/agentrun", "/usr/lib/kve/bin/cfgpatch", "/usr/lib/kve/libgaugebar.so"}) {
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
    // The service's PATH names the tools' folder first, then the system's
    // own, where package scripts find every tool by name.
    const auto path_at = unit.find("\nEnvironment=PATH=");
    ASSERT_NE(path_at, std::string::npos) << unit;
    std::string path = unit.substr(path_at + 18);
    path = path.substr(0, path.find('\n'));
    EXPECT_TRUE(path.starts_with(tool_dir + ":")) << path;
    for (const char* system : {":/usr/bin:", ":/bin"}) EXPECT_NE(path.find(system), std::string::npos) << path;
    for (const auto& tool : tools) {
        const auto p = fs::status(root + tool_dir + "/" + tool).permissions();
        EXPECT_NE(unsigned(p) & 0111u, 0u) << tool;
    }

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

// The maintainer scripts as "dpkg --root=<target> --force-script-chrootless"
// runs them: on this machine, with DPKG_ROOT naming the target. Each runs in
// a mount namespace of its own where the machine's /var/lib and /etc/systemd
// are scratch copies holding what the machine would lose (its agent state,
// its enablement link) and where systemd seems to run, with a systemctl that
// only records its calls: whatever a script does outside the target shows,
// and the machine itself is never touched.
TEST_F(DebPackage, MaintainerScriptsStayBeneathDpkgRoot) {
    std::vector<std::string> enter;
    for (std::vector<std::string> way : {std::vector<std::string>{"-m"}, std::vector<std::string>{"-r", "-m"}}) {
        auto probe = way;
        probe.insert(probe.end(), {"--propagation", "private", "true"});
        if (run_program("/usr/bin/unshare", probe).status == 0) {
            enter = way;
            break;
        }
    }
    if (enter.empty()) GTEST_SKIP() << "no mount namespace can be made here";

    const std::string target = out + "/target";
    auto r = run_program("/usr/bin/dpkg", {"-x", deb, target});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stub = make_temp_dir("stub-");
    write_file(stub + "/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> \"" + stub + "/calls\"\n");
    fs::permissions(stub + "/systemctl", fs::perms(0755));
    const std::string wrapper = R"(
script=$1 action=$2 stub=$3
mount -t tmpfs decoy /var/lib || exit 90
mkdir -p /var/lib/kve && echo host > /var/lib/kve/registry.db
wants=/etc/systemd/system/multi-user.target.wants
link=none
if [ -d /etc/systemd ] && mount -t tmpfs decoy /etc/systemd; then
  mkdir -p $wants && ln -s /lib/systemd/system/kve-agent.service $wants/kve-agent.service && link=made
fi
mount -t tmpfs decoy /run || exit 90
mkdir -p /run/systemd/system
PATH="$stub:$PATH" DPKG_MAINTSCRIPT_NAME=${script##*/} "$script" "$action"
echo "status $?"
[ -f /var/lib/kve/registry.db ] && echo "machine's state kept"
[ $link = none ] || { [ -L $wants/kve-agent.service ] && echo "machine's link kept"; }
echo "link $link"
)";
    auto run = [&](const std::string& script, const std::string& action) {
        SCOPED_TRACE(script + " " + action);
        auto args = enter;
        args.insert(args.end(), {"--propagation", "private", "/bin/sh", "-c", wrapper, "sh", control + "/" + script,
                                 action, stub});
        const auto res = run_program("/usr/bin/unshare", args,
                                     {{"DPKG_ROOT", target}, {"DPKG_MAINTSCRIPT_PACKAGE", "kve-agent"}}, {}, 120);
        EXPECT_NE(res.out.find("status 0\n"), std::string::npos) << res.out << res.err;
        EXPECT_NE(res.out.find("machine's state kept\n"), std::string::npos) << res.out << res.err;
        if (res.out.find("link made\n") != std::string::npos) {
            EXPECT_NE(res.out.find("machine's link kept\n"), std::string::npos) << res.out << res.err;
        }
        // systemctl acts on the running system, never on the target's.
        EXPECT_FALSE(fs::exists(stub + "/calls")) << read_file(stub + "/calls");
    };
    const std::string link = target + "/etc/systemd/system/multi-user.target.wants/kve-agent.service";
    const std::string mask = target + "/etc/systemd/system/kve-agent.service";

    // The installation makes the state folder, root's alone.
    run("postinst", "configure");
    EXPECT_EQ(unsigned(fs::status(target + "/var/lib/kve").permissions()) & 0777u, 0700u);
    write_file(target + "/var/lib/kve/registry.db", "target");
    // The administrator enables the service (the link systemctl makes).
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink("/lib/systemd/system/kve-agent.service", link);

    // A removal keeps the enablement for a reinstall; dpkg removes the
    // package's files between prerm and postrm.
    run("prerm", "remove");
    fs::remove(target + "/lib/systemd/system/kve-agent.service");
    run("postrm", "remove");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target + "/var/lib/kve/registry.db"));

    // A purge takes the state folder, the Program Manager tool's report
    // beside the tools (the folder stays while it holds anything else) and
    // leaves no link of the unit behind.
    write_file(target + "/usr/lib/kve/bin/grpentry.err", "ERROR: grpentry\n");
    run("postrm", "purge");
    EXPECT_FALSE(fs::exists(target + "/var/lib/kve"));
    EXPECT_FALSE(fs::exists(target + "/usr/lib/kve/bin/grpentry.err"));
    EXPECT_TRUE(fs::exists(target + "/usr/lib/kve/bin/cfgpatch"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_FALSE(fs::is_symlink(mask));
    EXPECT_TRUE(fs::exists(target + "/usr/sbin/agentd"));
}

}  // namespace

// The package `make deb` makes is built as Debian builds its packages: every
// program and library it holds is linked with RELRO and BIND_NOW, and the
// agent's two programs, which parse what the network sends, carry the stack
// protector and fortified calls.
TEST(DebHardening, EveryProgramIsBuiltWithDebiansHardening) {
    const std::string arch = trim(run_program("/usr/bin/dpkg", {"--print-architecture"}).out);
    const std::string deb = std::string(KVE_DEB_BUILD_DIR) + "/kve-agent_" + KVE_VERSION + "_" + arch + ".deb";
    ASSERT_TRUE(fs::is_regular_file(deb)) << deb << " is missing: `make deb` makes it (`make test` does, first)";
    const std::string root = make_temp_dir("deb-hardened-");
    auto r = run_program("/usr/bin/dpkg", {"-x", deb, root});
    ASSERT_EQ(r.status, 0) << r.err;

    int elf_files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || read_file(e.path().string()).substr(0, 4) != "\x7f" "ELF") continue;
        ++elf_files;
        const std::string file = e.path().string(), name = file.substr(root.size());
        const std::string dynamic = run_program("/usr/bin/readelf", {"-d", "-W", file}).out;
        const std::string segments = run_program("/usr/bin/readelf", {"-l", "-W", file}).out;
        EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << name << "\n" << dynamic;
        EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos) << name;
        if (name != "/usr/sbin/agentd" && name != "/usr/bin/agentrun") continue;
        const std::string symbols = run_program("/usr/bin/readelf", {"--dyn-syms", "-W", file}).out;
        EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << name;
        // A fortified call: one of the C library's checking variants (__memcpy_chk, __sprintf_chk, ...).
        bool fortified = false;
        std::istringstream lines(symbols);
        for (std::string line; std::getline(lines, line) && !fortified;)
            fortified = line.find("_chk@") != std::string::npos && line.find("__stack_chk_fail") == std::string::npos;
        EXPECT_TRUE(fortified) << name << "\n" << symbols;
    }
    EXPECT_GE(elf_files, 19);
}
