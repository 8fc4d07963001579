// The address update, the relay login and the start-up remote command, run
// in this process against a fake distribution server (and, for the remote
// command, a real agentrun).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/catgen/catwrite.h"
#include "agent/conn/connection.h"
#include "agent/conn/registry.h"
#include "agent/services/address_update.h"
#include "agent/services/tick.h"
#include "toollib/ini.h"
#include "agent_support.h"
#include "fake_server.h"
#include "test_env.h"
#include "tool_runner.h"

using namespace kvetest;

namespace {

int64_t now_minutes() { return int64_t(std::time(nullptr)) / 60; }

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class AddressUpdate : public ::testing::Test {
protected:
    TempDrive c{'C'};
    TempDrive d{'D'};
    FakeServer server;
    agent_state* st = nullptr;
    config_record* cfg = nullptr;

    void SetUp() override {
        ASSERT_TRUE(server.listening());
        st = agent_state_create();
        ASSERT_NE(st, nullptr);
        cfg = config_get();
        write_file(d.native("nls/agtmsg.cat"), catwrite::write({{925, "%s"}}));
        st->nls_path = "D:\\nls";
        log_close();
        log_close_catalogs();
        ASSERT_EQ(log_open("D:\\agent.log"), 0);
        write_file(c.native("etc/kveagent.cfg"), "[TCPIPAGENT]\n");
        init_config_defaults();
        ASSERT_EQ(misc_cfg_paths(cfg), 0);
        cfg->DefaultServer = "127.0.0.1";
        cfg->ClientName = "agent9";
        cfg->ClientObjectID.set("client7");
        cfg->UpdateIPTries = 1;
        st->tcp_port = server.port();
    }
    void TearDown() override {
        log_close();
        log_close_catalogs();
        st->nls_path.clear();
        agent_state_destroy();
    }
    std::string key(const std::string& name) {
        std::string v;
        return cfg_get_key(cfg->cfg_path, cfg->section, name, v) == 0 ? v : std::string("<absent>");
    }
    std::string log() { return read_file(d.native("agent.log")); }
    // No connection record is left behind (none leaked, none released twice).
    void expect_no_connections() {
        EXPECT_TRUE(registry_empty());
    }
};

// The stamp keeps updates UpdateIPInterval minutes apart; none, an old one, a
// broken one or one from the future lets the update run.
TEST_F(AddressUpdate, DueTestByStampAndInterval) {
    struct Case {
        std::optional<int64_t> minutes_ago;  // nullopt: no stamp
        int interval;
        bool due;
    };
    const Case cases[] = {
        {std::nullopt, 1440, true}, {10, 1440, false},  {1439, 1440, false}, {1440, 1440, true},
        {-100, 1440, true},         {4, 5, false},      {5, 5, true},        {0, 5, false},
    };
    for (const Case& k : cases) {
        write_file(c.native("etc/kveagent.cfg"), "[TCPIPAGENT]\n");
        if (k.minutes_ago) cfg_set_key(cfg->cfg_path, cfg->section, "UpdateIPStamp",
                                       std::to_string(now_minutes() - *k.minutes_ago));
        cfg->UpdateIPInterval = k.interval;
        std::string time_text, stamp_text;
        const std::string where = k.minutes_ago ? std::to_string(*k.minutes_ago) : "none";
        EXPECT_EQ(misc_update_due(time_text, stamp_text), k.due ? 0 : -1) << where << " " << k.interval;
        EXPECT_LE(std::abs(std::stoll(stamp_text) - now_minutes()), 1);
        ASSERT_EQ(time_text.size(), 25u);
        EXPECT_EQ(time_text.back(), '\n');
    }
    // The asctime text of the local time, English whatever the locale.
    std::string time_text, stamp_text;
    misc_update_due(time_text, stamp_text);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char expect[64];
    ASSERT_NE(asctime_r(&tm, expect), nullptr);
    EXPECT_EQ(time_text.substr(0, 11), std::string(expect).substr(0, 11));

    // Not due: nothing is sent, logged or written.
    write_file(c.native("etc/kveagent.cfg"),
               "[TCPIPAGENT]\nUpdateIPStamp=" + std::to_string(now_minutes() - 10) + "\n");
    cfg->UpdateIPInterval = 1440;
    const std::string before = log();
    EXPECT_EQ(misc_update_ip(), 0);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(log(), before);
    EXPECT_EQ(key("LinkStatus"), "<absent>");
}

TEST_F(AddressUpdate, SuccessWritesGoodDateAndStamp) {
    server.set_file("OK\n");
    const int64_t before = now_minutes();
    ASSERT_EQ(misc_update_ip(), 0);
    EXPECT_EQ(key("LinkStatus"), "GOOD");
    const int64_t stamp = std::stoll(key("UpdateIPStamp"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, now_minutes());
    // The date is the asctime text, without its line end, which no line of
    // the file can hold.
    const std::string file = read_file(c.native("etc/kveagent.cfg"));
    const std::string date = key("UpdateIPDate");
    EXPECT_EQ(date.size(), 24u);
    EXPECT_NE(file.find("UpdateIPDate=" + date + "\n"), std::string::npos);

    ASSERT_EQ(server.codes(), (std::vector<int32_t>{MSG_HELLO, 23, 2, 9}));
    const auto r = server.requests();
    EXPECT_EQ(r[0].name(), "agent9");
    EXPECT_EQ(r[1].path(), "set_ip.pl");
    EXPECT_EQ(r[1].name(), "client7 127.0.0.1 client7.ip");
    EXPECT_EQ(r[2].path(), "client7.ip");
    EXPECT_EQ(r[2].path2(), "C:\\TEMP/local.ip");
    EXPECT_FALSE(std::filesystem::exists(c.native("TEMP/local.ip")));
    const std::string l = log();
    EXPECT_NE(l.find("CONNECTING to remote server '127.0.0.1'"), std::string::npos);
    EXPECT_NE(l.find("Update of client data to remote server complete."), std::string::npos);
    expect_no_connections();

    // An empty ClientObjectID makes the host name the client name.
    write_file(c.native("etc/kveagent.cfg"), "[TCPIPAGENT]\n");
    cfg->ClientObjectID.set("");
    char host[65] = {};
    ASSERT_EQ(gethostname(host, 64), 0);
    ASSERT_EQ(misc_update_ip(), 0);
    const auto again = server.requests();
    EXPECT_EQ(again[5].name(), std::string(host) + " 127.0.0.1 " + host + ".ip");
    EXPECT_EQ(again[6].path(), std::string(host) + ".ip");
}

// Only a first line of exactly "OK" is a success; otherwise the second line
// explains (the first is read whole however long), or a text made from the
// first line when there is none.
TEST_F(AddressUpdate, VerdictLines) {
    struct Case {
        std::string file;
        int result;
        std::string message;
    };
    const std::string long_line(300, 'x');
    const Case cases[] = {
        {"OK", 0, ""},
        {"OK\r\n", 0, ""},
        {"OK\nignored\n", 0, ""},
        {"OK \nblank after OK\n", -4, "blank after OK"},
        {"ok\nlower case\r\n", -4, "lower case"},
        {"FAILED\n", -4, "Remote script reported failure: 'FAILED'"},
        {"", -4, "Remote script reported failure: ''"},
        {long_line + "\nthe reason\n", -4, "the reason"},
        {"NO\n" + long_line + "\n", -4, std::string(255, 'x')},
        {"OK" + std::string(100, ' ') + "\nwhy\n", -4, "why"},
    };
    for (const Case& k : cases) {
        write_file(c.native("etc/kveagent.cfg"), "[TCPIPAGENT]\n");
        server.set_file(k.file);
        const std::string before = log();
        EXPECT_EQ(misc_update_ip(), k.result) << k.file;
        const std::string added = log().substr(before.size());
        EXPECT_EQ(key("LinkStatus"), k.result == 0 ? "GOOD" : "BAD") << k.file;
        if (!k.message.empty()) {
            EXPECT_NE(added.find(" : " + k.message + "\n"), std::string::npos) << k.file << "\n" << added;
        }
        EXPECT_FALSE(std::filesystem::exists(c.native("TEMP/local.ip")));
    }
    expect_no_connections();
}

// Each failed attempt writes BAD and logs its reason; attempts follow one
// another, and the result is the last one's.
TEST_F(AddressUpdate, FailuresPerAttempt) {
    cfg->UpdateIPTries = 3;
    server.set_exec_result(-1);
    EXPECT_EQ(misc_update_ip(), -1);
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(count_of(log(), "Can't execute remote script: set_ip.pl"), 3u);
    EXPECT_EQ(key("LinkStatus"), "BAD");
    EXPECT_EQ(key("UpdateIPStamp"), "<absent>");

    server.set_exec_result(0);
    server.set_file(std::nullopt);
    EXPECT_EQ(misc_update_ip(), -3);
    EXPECT_EQ(count_of(log(), "Can't retrieve file: client7.ip on remote host 127.0.0.1"), 3u);

    // No server at the port: every attempt fails to connect.
    st->tcp_port = free_loopback_port();
    EXPECT_EQ(misc_update_ip(), -2);
    EXPECT_EQ(count_of(log(), "Can't connect to host: 127.0.0.1!"), 3u);

    // Tries of 0 or below make one attempt.
    st->tcp_port = server.port();
    server.set_exec_result(-1);
    for (int tries : {0, -1}) {
        const int before = server.connections();
        cfg->UpdateIPTries = tries;
        EXPECT_EQ(misc_update_ip(), -1);
        EXPECT_EQ(server.connections(), before + 1) << tries;
    }
    // A server that drops the goodbye: the record is released all the same.
    server.set_exec_result(0);
    server.set_file("OK\n");
    server.set_goodbye_answered(false);
    EXPECT_EQ(misc_update_ip(), 0);
    expect_no_connections();
}

TEST_F(AddressUpdate, RelayLogin) {
    cfg->ClientName = "Agent9";
    cfg->DefaultServer = "LocalHost";
    const int own_port = st->tcp_port;
    ASSERT_EQ(misc_relay_login(cfg->DefaultServer, server.port()), 0);
    ASSERT_EQ(server.codes(), (std::vector<int32_t>{MSG_HELLO, MSG_RELAY_LOGIN, 9}));
    // The login: 820 bytes, all zero but length, code and the client name.
    request_record expect;
    expect.clear(MSG_RELAY_LOGIN);
    expect.set_name("Agent9");
    const request_record got = server.requests()[1];
    std::array<uint8_t, REQUEST_BUFFER_SIZE> got_image{}, expect_image{};
    const auto got_bytes = request_encode(got, got_image);
    const auto expect_bytes = request_encode(expect, expect_image);
    EXPECT_EQ(std::vector<uint8_t>(got_bytes.begin(), got_bytes.end()),
              std::vector<uint8_t>(expect_bytes.begin(), expect_bytes.end()));
    EXPECT_EQ(cfg->DefaultServer, "LocalHost");
    EXPECT_EQ(st->tcp_port, own_port);

    server.set_relay_answer(0);
    EXPECT_EQ(misc_relay_login("127.0.0.1", server.port()), -1);
    EXPECT_NE(log().find("recieved FALSE ack from KDLX"), std::string::npos);
    server.set_relay_answer(-1);
    EXPECT_EQ(misc_relay_login("127.0.0.1", server.port()), -1);
    EXPECT_NE(log().find("error recieving login ack from KDLX"), std::string::npos);
    EXPECT_EQ(misc_relay_login("127.0.0.1", free_loopback_port()), -1);
    EXPECT_NE(log().find("error connecting to KDLX"), std::string::npos);
    // A goodbye left unanswered still releases the record.
    server.set_relay_answer(1);
    server.set_goodbye_answered(false);
    EXPECT_EQ(misc_relay_login("127.0.0.1", server.port()), 0);
    expect_no_connections();
}

// The update's relay road connects to port 6542 whatever the agent's port:
// run in a child of its own network namespace, where that port is free.
TEST_F(AddressUpdate, RelayRoadOnItsOwnPort) {
    constexpr int kSkip = 77;
    if (!std::getenv("KVE_NETNS_CHILD")) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        auto r = run_program(self, {"--gtest_filter=AddressUpdate.RelayRoadOnItsOwnPort"},
                             {{"KVE_NETNS_CHILD", "1"}}, {}, 120);
        if (r.status == kSkip) GTEST_SKIP() << "network namespaces cannot be made here (needs root)";
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) std::_Exit(kSkip);
    // The new namespace's loopback starts down.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    ::close(s);

    FakeServer relay(RELAY_PORT);
    ASSERT_TRUE(relay.listening());
    cfg->SynchronizationMode = "KDLX";
    cfg->DefaultServer = "LocalHost";
    cfg->UpdateIPTries = 2;
    const int own_port = st->tcp_port;
    ASSERT_EQ(misc_update_ip(), 0);
    EXPECT_EQ(relay.codes(), (std::vector<int32_t>{MSG_HELLO, MSG_RELAY_LOGIN, 9}));
    EXPECT_NE(log().find("LOGIN to KDLX Complete, Name=KDLX@localhost"), std::string::npos);
    EXPECT_EQ(key("LinkStatus"), "GOOD");
    EXPECT_EQ(cfg->DefaultServer, "LocalHost");
    EXPECT_EQ(st->tcp_port, own_port);
    EXPECT_EQ(server.connections(), 0);

    write_file(c.native("etc/kveagent.cfg"), "[TCPIPAGENT]\n");
    relay.set_relay_answer(0);
    EXPECT_EQ(misc_update_ip(), -1);
    EXPECT_EQ(count_of(log(), "Unable to login to KDLX."), 2u);
    EXPECT_EQ(key("LinkStatus"), "BAD");
}

// A stop cuts the tick thread's update in flight, and the update gives up
// instead of trying again and again against the cut.
TEST_F(AddressUpdate, StopEndsThePeriodicUpdateInFlight) {
    // A server whose connections are taken by the kernel and never answered.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(silent, 64), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    st->tcp_port = ntohs(sa.sin_port);
    cfg->UpdateIPTries = 1000000;
    cfg->UpdateIPInterval = 5;
    cfg->AutoUpdateIP = 1;
    ScopedEnv tick("KVE_TICK_MS", "1");
    misc_tick_reset();
    misc_tick_set_update_routine(nullptr);
    misc_tick_start();
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);  // the update has connected
    EXPECT_EQ(misc_tick_stop(), 0);
    EXPECT_EQ(count_of(log(), "CONNECTING to remote server"), 1u);
    ::close(silent);
    misc_tick_reset();
}

// The start-up remote command runs "agent_ex" on a real agent once, and marks
// itself done in the file.
TEST_F(AddressUpdate, RemoteCommandRunsOnce) {
    const std::string bin = make_temp_dir("remote-bin-");
    write_file(bin + "/agent_ex", "#!/bin/sh\necho \"$@\" >> \"$KVE_DRIVE_C/agent_ex.ran\"\n");
    std::filesystem::permissions(bin + "/agent_ex", std::filesystem::perms::owner_all);
    AgentProcess agent;
    const char* path = std::getenv("PATH");
    agent.set_env("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    ASSERT_TRUE(agent.start());
    st->tcp_port = agent.port();

    // Nothing to do unless the value begins with S.
    for (const char* value : {"", "COMPLETE", "run"}) {
        cfg->CMDRemoteExec = value;
        EXPECT_EQ(misc_remote_exec(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(agent.native("agent_ex.ran")));

    cfg_set_key(cfg->cfg_path, cfg->section, "CMDRemoteExec", "Start");
    cfg->CMDRemoteExec = "Start";
    cfg->CMDRemoteHost = "127.0.0.1";
    cfg->CMDRemoteArgs = "agent_ex one two";
    ASSERT_EQ(misc_remote_exec(), 0);
    EXPECT_EQ(read_file(agent.native("agent_ex.ran")), "one two\n");
    EXPECT_EQ(key("CMDRemoteExec"), "COMPLETE");
    EXPECT_EQ(cfg->CMDRemoteExec, "Start");
    EXPECT_NE(log().find("Successfully executed remote process 'agent_ex'"), std::string::npos);
    // The next start reads COMPLETE and runs nothing.
    ASSERT_EQ(misc_read_config(cfg), 0);
    EXPECT_EQ(misc_remote_exec(), 0);
    EXPECT_EQ(read_file(agent.native("agent_ex.ran")), "one two\n");
    expect_no_connections();

    // A refused program and an absent host are failures, and stay to be run.
    cfg_set_key(cfg->cfg_path, cfg->section, "CMDRemoteExec", "Start");
    cfg->CMDRemoteExec = "Start";
    cfg->CMDRemoteHost = "127.0.0.1";
    st->tcp_port = server.port();
    server.set_exec_result(-1);
    server.set_goodbye_answered(false);
    EXPECT_EQ(misc_remote_exec(), -1);
    EXPECT_NE(log().find("Can't execute remote process 'agent_ex'"), std::string::npos);
    st->tcp_port = free_loopback_port();
    EXPECT_EQ(misc_remote_exec(), -1);
    EXPECT_NE(log().find("Can't connect to host: 127.0.0.1!"), std::string::npos);
    EXPECT_EQ(key("CMDRemoteExec"), "Start");
    expect_no_connections();
}

}  // namespace

namespace {

// The lines of an agent that updates itself at every interval (5 minutes of
// ticks) with one try, its client name ClientObjectID=id.
std::string self_updating_config(const std::string& id) {
    return "AutoUpdateIP=Y\nUpdateIPInterval=5\nUpdateIPTries=1\nDefaultServer=127.0.0.1\nClientObjectID=" + id + "\n";
}

// Readies an agent to update itself through its own request handlers, a
// tick every tick_ms: script is the "set_ip.pl" on its PATH that writes the
// verdict the agent then fetches. It runs, as its service would, in the root
// of its drive C:, where the name of the verdict file leads.
void ready_self_update(AgentProcess& agent, const std::string& script, const char* tick_ms) {
    const std::string bin = make_temp_dir("set-ip-");
    write_file(bin + "/set_ip.pl", script);
    std::filesystem::permissions(bin + "/set_ip.pl", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    agent.set_env("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
    agent.set_env("KVE_TICK_MS", tick_ms);
    agent.set_working_dir(agent.drive_c());
}

// A real agent updates itself through its own request handlers.
TEST(SelfUpdate, PeriodicUpdateThroughTheAgentsOwnHandlers) {
    struct Case {
        const char* script;
        bool good;
    };
    const Case cases[] = {
        {"#!/bin/sh\nprintf 'OK\\n' > \"$KVE_DRIVE_C/$2\"\n", true},
        {"#!/bin/sh\nprintf 'NO\\nnot today\\n' > \"$KVE_DRIVE_C/$2\"\n", false},
    };
    for (const Case& k : cases) {
        AgentProcess agent(self_updating_config("selfie"));
        ready_self_update(agent, k.script, "5");
        ASSERT_TRUE(agent.start());
        const std::string cfg = agent.native("etc/kveagent.cfg");
        if (k.good) {
            // The stamp is written last.
            ASSERT_TRUE(eventually([&] { return read_file(cfg).find("\nUpdateIPStamp=") != std::string::npos; }))
                << agent.output();
            EXPECT_TRUE(agent.wait_output("Update of client data to remote server complete."));
            const std::string text = read_file(cfg);
            EXPECT_NE(text.find("\nLinkStatus=GOOD\n"), std::string::npos) << text;
            EXPECT_NE(text.find("\nUpdateIPDate="), std::string::npos) << text;
        } else {
            // A failure leaves no stamp: the next interval tries again.
            EXPECT_TRUE(agent.wait_output("Unable to update remote server.", 60, 2)) << agent.output();
            EXPECT_NE(agent.output().find("not today"), std::string::npos);
            const std::string text = read_file(cfg);
            EXPECT_NE(text.find("LinkStatus=BAD"), std::string::npos) << text;
            EXPECT_EQ(text.find("UpdateIPStamp"), std::string::npos) << text;
        }
    }
}

// Request 36 on several connections at once while the periodic update runs
// (its server script keeps turning it down, so it runs at every interval):
// each thread reads or replaces the record's identifier only under its lock,
// and the file and the record change together, so the identifier the file
// keeps is the one the next update sends. The identifiers are long enough to
// live on the heap, where a text torn by two writers would free or copy
// memory that is gone (ThreadSanitizer's run of this test reports any such
// access).
TEST(SelfUpdate, ObjectIdentifiersSetOnSeveralConnectionsAtOnceReachTheNextUpdate) {
    AgentProcess agent(self_updating_config("first"));
    ready_self_update(agent,
                      "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"$KVE_DRIVE_C/sent.txt\"\n"
                      "printf 'NO\\nnot yet\\n' > \"$KVE_DRIVE_C/$2\"\n",
                      "1");
    ASSERT_TRUE(agent.start());
    const std::string sent = agent.native("sent.txt");
    auto updates = [&] { return count_of(read_file(sent), "\n"); };
    ASSERT_TRUE(eventually([&] { return updates() >= 1; })) << agent.output();

    constexpr int kConnections = 4;
    constexpr int kLeast = 40;  // requests on each connection, at the least
    auto id_of = [](int connection, int i) {
        std::string id = "connection-" + std::to_string(connection) + "-request-" + std::to_string(i) + "-";
        return id + std::string(80 - id.size(), 'x');
    };
    // The server's script names its verdict after the client name it got.
    // Every connection goes on until two updates have run beside them.
    const std::size_t before = updates();
    std::atomic<bool> enough{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kConnections; ++k) {
        threads.emplace_back([&, k] {
            AgentPeer peer;
            if (!peer.connect(agent.port()) || !peer.hello()) {
                ++refused;
                return;
            }
            for (int i = 0; i < kLeast || !enough; ++i) {
                request_record r;
                r.clear(36);
                r.set_path(id_of(k, i));
                request_record a;
                if (!peer.send_request(r) || !peer.recv_request(a) || a.ok() != 1) {
                    ++refused;
                    return;
                }
            }
            peer.request(9);
        });
    }
    enough = eventually([&] { return updates() >= before + 2; }, 120);
    for (auto& t : threads) t.join();
    ASSERT_TRUE(enough) << agent.output();
    ASSERT_EQ(refused.load(), 0) << agent.output();

    std::string kept;
    {
        IniFile* file = ini_parse("kveagent.cfg", read_file(agent.native("etc/kveagent.cfg")));
        ASSERT_NE(file, nullptr);
        std::string plain;
        EXPECT_EQ(ini_get_string(file, "TCPIPAGENT", "NTClientObjectID", kept), 1);
        EXPECT_EQ(ini_get_string(file, "TCPIPAGENT", "ClientObjectID", plain), 1);
        EXPECT_EQ(plain, kept);
        file->flags &= ~INI_DIRTY;
        ini_free(file);
    }
    // An update may have read the identifier before the last request: the
    // one after it sends what the file keeps.
    const std::size_t after = updates();
    ASSERT_TRUE(eventually([&] { return updates() >= after + 2; }, 60)) << agent.output();
    const std::string text = read_file(sent);
    const std::size_t last = text.rfind('\n', text.size() - 2);
    // The verdict's name is the client's name sent, and ".ip".
    EXPECT_EQ(text.substr(last + 1, text.size() - last - 2), kept + ".ip") << text;
}

}  // namespace
