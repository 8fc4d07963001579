// agentd started as systemd starts it from the shipped unit: the unit's
// environment and state folder on a drive of the test's own, the journal's
// stream on its standard output. TEMP lies in the state folder, the drive's
// root gets nothing but the machine identifier, every line carries its
// priority, and a start-up that fails ends failed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_support.h"
#include "service_support.h"
#include "test_env.h"

using namespace kvetest;

namespace {

namespace fs = std::filesystem;

// The unit's "key=value" lines; a key given twice keeps every value.
std::multimap<std::string, std::string> unit_keys(const std::string& text) {
    std::multimap<std::string, std::string> keys;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        const auto eq = line.find('=');
        if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return keys;
}

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// agentd as the unit runs it. The prefix is /usr (the Debian package's), the
// state folder /var/lib/<StateDirectory>, both inside the agent's drive C:
// as they are on the machine's root; standard output is the journal's
// stream (JOURNAL_STREAM names the pipe the agent writes to).
class UnitService : public ::testing::Test {
protected:
    NotifySocket notify;
    std::multimap<std::string, std::string> unit = unit_keys(read_file(KVE_UNIT_TEMPLATE));
    std::unique_ptr<AgentProcess> agent;
    std::string state;
    std::string events = make_temp_dir("events-") + "/events.txt";

    // ExecStart's arguments with the package's prefix, and extra ones.
    std::vector<std::string> exec_args(std::vector<std::string> extra = {}) {
        std::istringstream exec(unit.find("ExecStart")->second);
        std::string word;
        exec >> word;
        EXPECT_EQ(word, "@KVE_PREFIX@/sbin/agentd");
        std::vector<std::string> args;
        while (exec >> word) {
            if (word.starts_with("@KVE_PREFIX@")) word = "/usr" + word.substr(12);
            args.push_back(word);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    void make_agent(std::vector<std::string> args, std::string config = "AllowedPeer00=127.0.0.1\n") {
        agent = std::make_unique<AgentProcess>(std::move(config), std::move(args));
        as_service(*agent, notify);
        agent->set_env("KVE_EVENTLOG_FILE", events);

        ASSERT_EQ(unit.count("StateDirectory"), 1u);
        state = agent->native("var/lib/" + unit.find("StateDirectory")->second);
        fs::create_directories(state);
        const auto mode = unit.find("StateDirectoryMode");
        ASSERT_NE(mode, unit.end());
        fs::permissions(state, fs::perms(std::stoul(mode->second, nullptr, 8)));
        // The registry's default path, seen from the drive.
        agent->set_env("KVE_REGISTRY", state + "/registry.db");
        for (auto [it, end] = unit.equal_range("Environment"); it != end; ++it) {
            const auto eq = it->second.find('=');
            std::string value = it->second.substr(eq + 1);
            for (auto at = value.find("@KVE_PREFIX@"); at != std::string::npos; at = value.find("@KVE_PREFIX@"))
                value.replace(at, 12, "/usr");
            agent->set_env(it->second.substr(0, eq), value);
        }

        // The catalogues where the prefix puts them.
        const fs::path bin = fs::path(agentd_program()).parent_path();
        fs::create_directories(agent->native("usr/share/kve/nls"));
        for (const char* cat : {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"})
            fs::copy_file(bin / cat, agent->native(std::string("usr/share/kve/nls/") + cat));

        // The unit's soft descriptor limit (its hard one is the test's own).
        if (const auto limit = unit.find("LimitNOFILE"); limit != unit.end())
            agent->set_descriptor_limit(std::stoul(limit->second));

        const std::string wrapper = make_temp_dir("journal-") + "/agentd.sh";
        write_file(wrapper,
                   "#!/bin/sh\n"
                   "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1)\n"
                   "export JOURNAL_STREAM\n"
                   "exec \"" + agentd_program() + "\" \"$@\"\n");
        fs::permissions(wrapper, fs::perms(0755));
        agent->set_program(wrapper);
    }
};

TEST_F(UnitService, TempInTheStateFolderAndJournalPriorities) {
    make_agent(exec_args());
    ASSERT_TRUE(agent->start()) << agent->output();
    ASSERT_TRUE(notify.wait_for(kRunning)) << agent->output();
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent->port()));
    auto hello = p.hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->ok(), 1);

    // A peer from another address is refused, with a warning.
    EXPECT_EQ(hello_ok_from("127.0.0.2", agent->port()), 0);
    EXPECT_TRUE(agent->wait_output("<4>Connection refused...the remote IP is not an Allowed Peer!\n"))
        << agent->output();

    // A request refused for the name the peer gave is a warning, not an
    // error of the agent's: a fetch of a file that is not there, a file sent
    // into a folder that is not there, an identifier the agent does not
    // keep.
    request_record fetch;
    fetch.clear(2);
    fetch.set_path("C:\\no-such-file.bin");
    fetch.set_path2("anywhere");
    request_record into;
    into.clear(1);
    into.set_ok(1);
    into.set_size(1);
    into.set_path("source.bin");
    into.set_path2("C:\\no-such-folder\\file.bin");
    // Request 36 refused says why in one warning, and its failure is a
    // warning too.
    request_record too_long;
    too_long.clear(36);
    too_long.set_path(std::string(100, 'q'));
    request_record blank_end;
    blank_end.clear(36);
    blank_end.set_path("OID ");
    const struct {
        const char* name;
        const request_record& request;
        bool answer_is_request;  // else a bare reply
        const char* line;
    } refused[] = {
        {"fetch of a missing file", fetch, false, "<4>Unable to get the file status (error 2) : "},
        {"send into a missing folder", into, true, "<4>Unable to open the file (error 2) : "},
        {"identifier too long", too_long, true,
         "<4>Did not write NTClientObjectID, ClientObjectID into c:\\etc\\kveagent.cfg: the identifier is 100 bytes "
         "long, longer than the 99 the agent keeps\n"},
        {"identifier that would not read back", blank_end, true,
         "<4>Did not write NTClientObjectID into c:\\etc\\kveagent.cfg: "},
    };
    for (const auto& r : refused) {
        ASSERT_TRUE(p.send_request(r.request)) << r.name;
        if (r.answer_is_request) {
            request_record a;
            ASSERT_TRUE(p.recv_request(a)) << r.name;
            EXPECT_EQ(a.ok(), 0) << r.name;
        } else {
            const auto a = p.recv_reply();
            ASSERT_TRUE(a) << r.name;
            EXPECT_EQ(a->ok, 0) << r.name;
        }
        EXPECT_TRUE(agent->wait_output(r.line)) << r.name << "\n" << agent->output();
    }

    // The lock files are in the state folder's TEMP; the drive's root holds
    // what the test made (configuration, catalogues, state folder) and the
    // machine identifier alone.
    EXPECT_TRUE(fs::exists(state + "/TEMP/AGENT.QVA"));
    EXPECT_TRUE(fs::exists(state + "/TEMP/CONNECT.QVA"));
    EXPECT_EQ(names_in(agent->drive_c()), (std::set<std::string>{"etc", "usr", "var", "kveid.tag"}));
    EXPECT_EQ(names_in(agent->native("var")), std::set<std::string>{"lib"});

    // Every line the agent wrote carries a priority; none is an error, as
    // nothing failed on this machine.
    const std::string out = agent->output();
    EXPECT_TRUE(out.starts_with("<6>KVE Agent for Windows NT")) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        EXPECT_TRUE(line.starts_with("<6>") || line.starts_with("<4>")) << line;
    }

    // A stop ends it with success: systemd does not bring it back.
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    EXPECT_EQ(agent->wait_exit(), 0);
}

// Failures reach the journal at the priority of their kind. An address
// update that the server turns down or that reaches no server is a warning,
// the reason and the line that says so alike (the next interval tries
// again), and an error where AbortOnInitWhenError makes it end the start; a
// server that cannot be reached or named is a warning wherever nothing ends
// with it (the periodic update, the remote command). A machine identifier
// that fails its checksum is an error, whether or not the start goes on. No
// line is an error but those a row expects.
TEST_F(UnitService, FailuresReachTheJournalAtThePriorityOfTheirKind) {
    const std::string bin = make_temp_dir("set-ip-");
    write_file(bin + "/set_ip.pl", "#!/bin/sh\nprintf 'NO\\nclient unknown to the inventory\\n' > \"$KVE_DRIVE_C/$2\"\n");
    fs::permissions(bin + "/set_ip.pl", fs::perms::owner_all);
    const std::string peer = "AllowedPeer00=127.0.0.1\n";
    // DefaultServer never set: the name "<UNKNOWN>" is not found.
    const std::string at_start = peer + "UpdateIPAtBootup=Y\nUpdateIPTries=1\n";
    const std::string abort = "AbortOnInitWhenError=Y\n";
    // A multicast address: a TCP connect to it fails at once, as unreachable,
    // on any machine. A name under .invalid is never found.
    const std::string unreachable = "DefaultServer=224.0.0.1\n";
    const std::string relay = "SynchronizationMode=KDLX\n";
    const std::string periodic = peer + "AutoUpdateIP=Y\nUpdateIPInterval=5\nUpdateIPTries=1\n";
    const struct {
        const char* name;
        std::string config;
        bool damaged_id;
        std::vector<std::string> lines;  // in this order; the only lines at err
        std::optional<int> exit;         // none: the agent runs on
    } cases[] = {
        {"configuration values not taken as written", peer + "RPCTimeout=ten\nUpdateIPInterval=2\n", false,
         {"<4>Configuration value RPCTimeout \"ten\" is not a number; 0 is used.\n",
          "<4>Configuration value UpdateIPInterval \"2\" is below 5; 5 is used.\n"},
         std::nullopt},
        {"periodic update turned down",
         periodic + "DefaultServer=127.0.0.1\nClientObjectID=pc1\n", false,
         {"<4>client unknown to the inventory\n", "<4>Unable to update remote server.\n"}, std::nullopt},
        {"start-up update, server name unknown", at_start, false,
         {"<4>Host not found (error 11001) : ", "<4>Can't connect to host: <UNKNOWN>!\n",
          "<4>Unable to update remote server.\n"},
         std::nullopt},
        {"start-up update, server name unknown, that ends the start", at_start + abort, false,
         {"<3>Host not found (error 11001) : ", "<3>Can't connect to host: <UNKNOWN>!\n",
          "<3>Unable to update remote server.\n"},
         1},
        {"start-up update, server unreachable", at_start + unreachable, false,
         {"<4>Unable to connect (error 10051) : ", "<4>Can't connect to host: 224.0.0.1!\n",
          "<4>Unable to update remote server.\n"},
         std::nullopt},
        {"start-up relay login, relay unreachable", at_start + relay + unreachable, false,
         {"<4>Unable to connect (error 10051) : ", "<4>error connecting to KDLX\n", "<4>Unable to login to KDLX.\n",
          "<4>Unable to update remote server.\n"},
         std::nullopt},
        {"start-up relay login that ends the start", at_start + relay + unreachable + abort, false,
         {"<3>Unable to connect (error 10051) : ", "<3>error connecting to KDLX\n", "<3>Unable to login to KDLX.\n",
          "<3>Unable to update remote server.\n"},
         1},
        {"remote command, host name unknown (never ends the start)",
         peer + abort + "CMDRemoteExec=Start\nCMDRemoteHost=remote.invalid\n", false,
         {"<4>Host not found (error 11001) : ", "<4>Can't connect to host: remote.invalid!\n"}, std::nullopt},
        {"periodic update, server unreachable (never ends the start)", periodic + unreachable + abort, false,
         {"<4>Unable to connect (error 10051) : ", "<4>Can't connect to host: 224.0.0.1!\n",
          "<4>Unable to update remote server.\n"},
         std::nullopt},
        {"damaged machine identifier", peer, true,
         {"<3>ERROR: Machine ID fails checksum test.\n", "<3>Unable to establish machine ID.\n"}, std::nullopt},
        {"damaged machine identifier that ends the start", peer + abort, true,
         {"<3>ERROR: Machine ID fails checksum test.\n", "<3>Unable to establish machine ID.\n"}, 1},
    };
    for (const auto& c : cases) {
        make_agent(exec_args(), c.config);
        agent->set_env("PATH", bin + ":/usr/bin:/bin");
        agent->set_env("KVE_TICK_MS", "5");
        // As the service runs: in the root of its drive C:, where the name
        // of the verdict file leads.
        agent->set_working_dir(agent->drive_c());
        if (c.damaged_id) write_file(agent->native("kveid.tag"), "1XZP3FW5JD69PDZK948T00000566\n[Thu Dec 10 02:42:05 1998]");
        ASSERT_TRUE(agent->start(!c.exit)) << c.name << "\n" << agent->output();
        for (const std::string& line : c.lines)
            EXPECT_TRUE(agent->wait_output(line)) << c.name << ": " << line << agent->output();
        if (!c.exit) {
            ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
        }
        EXPECT_EQ(agent->wait_exit(), c.exit.value_or(0)) << c.name << "\n" << agent->output();
        const std::string out = agent->output();
        for (std::size_t i = 1; i < c.lines.size(); ++i)
            EXPECT_LT(out.find(c.lines[i - 1]), out.find(c.lines[i])) << c.name << "\n" << out;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("<3>")) continue;
            const auto expected = [&](const std::string& l) { return (line + "\n").starts_with(l); };
            EXPECT_TRUE(std::ranges::any_of(c.lines, expected)) << c.name << ": " << line << "\n" << out;
        }
        // The states it reported, read so that the next agent's find room.
        while (notify.next(0)) {
        }
    }
}

// Started with the unit's soft descriptor limit, agentd runs with its hard
// one (hundreds of installs at once need it).
TEST_F(UnitService, RunsWithItsHardDescriptorLimit) {
    const auto limit = unit.find("LimitNOFILE");
    ASSERT_NE(limit, unit.end());
    EXPECT_EQ(limit->second.substr(0, limit->second.find(':')), "1024");
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 1024) GTEST_SKIP() << "hard limit " << own.rlim_max;
    make_agent(exec_args());
    ASSERT_TRUE(agent->start()) << agent->output();
    ASSERT_TRUE(notify.wait_for(kRunning)) << agent->output();
    std::ifstream in("/proc/" + std::to_string(agent->pid()) + "/limits");
    std::string soft, hard;
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> soft >> hard;
    EXPECT_EQ(soft, hard);
    EXPECT_NE(soft, "1024");
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    EXPECT_EQ(agent->wait_exit(), 0);
}

// Keys that miss the allowed-peer form by a blank, a digit or a space inside
// are not read. The administrator meant to name allowed peers: no peer may
// connect, and the journal has a warning naming each of those keys and one
// saying that nobody is admitted and how to write the entry.
TEST_F(UnitService, NearMissAllowedPeerKeysAreWarnings) {
    make_agent(exec_args(), "AllowedPeer00 = 127.0.0.1\nAllowedPeer0=127.0.0.1\nAllowed Peer01=127.0.0.1\n");
    ASSERT_TRUE(agent->start()) << agent->output();
    ASSERT_TRUE(notify.wait_for(kRunning)) << agent->output();
    for (const char* key : {"AllowedPeer00 ", "AllowedPeer0", "Allowed Peer01"})
        EXPECT_TRUE(agent->wait_output(std::string("<4>Warning: the key \"") + key + "\" of [TCPIPAGENT] is not read"))
            << key << "\n" << agent->output();
    EXPECT_TRUE(agent->wait_output("<4>Warning: no peer is admitted: no AllowedPeer entry is read, and allowed "
                                   "peers are written where they are not read (the key \"AllowedPeer00 \" of "
                                   "[TCPIPAGENT], the key \"AllowedPeer0\" of [TCPIPAGENT] and the key \"Allowed "
                                   "Peer01\" of [TCPIPAGENT]). Write each as AllowedPeer00=<address>"))
        << agent->output();
    EXPECT_EQ(agent->output().find("every peer is allowed"), std::string::npos) << agent->output();
    EXPECT_EQ(hello_ok_from("127.0.0.2", agent->port()), 0);
    EXPECT_EQ(hello_ok_from("127.0.0.1", agent->port()), 0);
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    EXPECT_EQ(agent->wait_exit(), 0);
}

// A start-up that fails (no catalogues) is logged at err and ends the
// service failed: status 1, which the unit's Restart=on-failure retries.
TEST_F(UnitService, FailedStartIsReportedFailed) {
    make_agent(exec_args({"-n", "C:\\no-catalogues"}));
    ASSERT_TRUE(agent->start(false));
    EXPECT_TRUE(notify.wait_for(kStopped + " (exit code 1066)")) << agent->output();
    EXPECT_EQ(agent->wait_exit(), 1);
    EXPECT_NE(agent->output().find("<3>unable to find message catalog: 'C:\\no-catalogues'\n"), std::string::npos)
        << agent->output();
    const auto restart = unit.find("Restart");
    ASSERT_NE(restart, unit.end());
    EXPECT_EQ(restart->second, "on-failure");
}

// A configuration file the agent cannot read (a folder at its name) is a
// failed start: never READY, the reason once in the journal at err, and the
// service ends failed, which the unit's Restart=on-failure retries.
TEST_F(UnitService, AnUnreadableConfigurationIsAFailedStart) {
    make_agent(exec_args());
    agent->keep_config();
    fs::create_directories(agent->native("etc/kveagent.cfg"));
    ASSERT_TRUE(agent->start(false));
    EXPECT_TRUE(notify.wait_for(kStopped + " (exit code 1066)")) << agent->output();
    EXPECT_EQ(agent->wait_exit(), 1);
    for (const std::string& seen : notify.seen()) EXPECT_EQ(seen.find("READY=1"), std::string::npos) << seen;
    const std::string out = agent->output();
    const std::string line = "<3>The configuration file c:\\etc\\kveagent.cfg cannot be read: a folder stands at its name.";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
    EXPECT_TRUE(fs::is_directory(agent->native("etc/kveagent.cfg")));
}

}  // namespace
