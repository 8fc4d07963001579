// The real agentrun over loopback: hello, allowed peers, the request loop,
// stop requests, single-threaded mode, hostile peers and the flag files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "agent_support.h"
#include "private_network.h"
#include "test_env.h"

namespace fs = std::filesystem;
using kvetest::AgentPeer;
using kvetest::AgentProcess;

namespace {

void expect_unknown_reply(AgentPeer& p, int32_t code) {
    auto r = p.recv_reply();
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(r->length, 20) << code;
    EXPECT_EQ(r->code, MSG_REPLY) << code;
    EXPECT_EQ(r->ok, 0) << code;
    EXPECT_EQ(r->value, 0) << code;
    EXPECT_EQ(r->error, 22) << code;
}

// Request 21 answers with the request itself, ok 1 and the counted total.
void expect_mem_usage(AgentPeer& p) {
    ASSERT_TRUE(p.request(21));
    request_record a;
    ASSERT_TRUE(p.recv_request(a));
    EXPECT_EQ(a.length(), 820);
    EXPECT_EQ(a.code(), 21);
    EXPECT_EQ(a.ok(), 1);
    EXPECT_GT(a.size(), 0);
}

// want_ok -1: either answer (request 13 answers ok 1 only when its connection
// is the sole one, and a connection the agent just closed may still count).
void goodbye(AgentPeer& p, int32_t code = 9, int32_t want_ok = 1) {
    ASSERT_TRUE(p.request(code, "srv1"));
    auto r = p.recv_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, MSG_REPLY);
    if (want_ok >= 0) {
        EXPECT_EQ(r->ok, want_ok);
    }
    EXPECT_TRUE(p.wait_closed());
}

// Stops the agent with request 13 on a connection of its own; it ends well.
void stop(AgentProcess& agent) {
    AgentPeer last;
    ASSERT_TRUE(last.connect(agent.port()));
    ASSERT_TRUE(last.hello());
    goodbye(last, 13, -1);
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(Agentrun, HelloIsAnsweredAndRequestsServed) {
    AgentProcess agent("ClientName=agent-x\n");
    ASSERT_TRUE(agent.start()) << agent.output();
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    request_record h;
    h.clear(MSG_HELLO);
    h.set_ok(1);
    h.set_name("srv1");
    h.set_size(77);
    h.set_mode(0640);
    h.set_path("kept");
    ASSERT_TRUE(p.send_request(h));
    request_record a;
    ASSERT_TRUE(p.recv_request(a));
    EXPECT_EQ(a.length(), 820);
    EXPECT_EQ(a.code(), MSG_HELLO);
    EXPECT_EQ(a.ok(), 1);
    EXPECT_EQ(a.flags(), 4);
    EXPECT_EQ(a.mtime(), 4);
    EXPECT_EQ(a.ctime(), 9);
    EXPECT_EQ(a.name(), "agent-x");
    for (int32_t b : {a.send_block(), a.recv_block()}) {
        EXPECT_GE(b, 412);
        EXPECT_LE(b, 1948);
    }
    // Everything else comes back as the peer sent it.
    EXPECT_EQ(a.size(), 77);
    EXPECT_EQ(a.mode(), 0640);
    EXPECT_EQ(a.path(), "kept");

    // Unknown codes, and the codes that are never requests, keep the
    // connection.
    for (int32_t code : {7, 5, 8, 10, 11, 14, 37, 999}) {
        ASSERT_TRUE(p.request(code));
        expect_unknown_reply(p, code);
    }
    expect_mem_usage(p);
    goodbye(p);

    // The agent accepts the next peer after a goodbye; -h sets the type sent.
    AgentPeer q;
    ASSERT_TRUE(q.connect(agent.port()));
    ASSERT_TRUE(q.hello());
    expect_mem_usage(q);
    goodbye(q, 13);
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(Agentrun, HostTypeOptionReachesTheHello) {
    AgentProcess agent("", {"-h", "win95"});
    ASSERT_TRUE(agent.start());
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    auto a = p.hello();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->flags(), 0x1000);
    goodbye(p, 13);
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(Agentrun, AllowedPeersAreComparedWhole) {
    struct Case {
        std::string cfg;
        int32_t ok;
    } cases[] = {
        {"AllowedPeer00=10.1.2.3\n", 0},
        {"AllowedPeer00=127.0.0.10\n", 0},  // a prefix of the entry is no match
        {"AllowedPeer00=127.0.0.1\n", 1},
        {"AllowedPeer00=10.1.2.3\nAllowedPeer42=127.0.0.1\n", 1},
        {"AllowedPeer00=no-such-host.invalid\n", 0},
        // Numbers are compared as written, never resolved: the resolver reads
        // each of these forms (hexadecimal, one number, short, octal) as
        // 127.0.0.1. Host names are still looked up.
        {"AllowedPeer00=0x7f.0.0.1\n", 0},
        {"AllowedPeer00=2130706433\n", 0},
        {"AllowedPeer00=127.1\n", 0},
        {"AllowedPeer00=0177.0.0.1\n", 0},
        {"AllowedPeer00=localhost\n", 1},
    };
    for (const Case& c : cases) {
        AgentProcess agent(c.cfg);
        ASSERT_TRUE(agent.start());
        AgentPeer p;
        ASSERT_TRUE(p.connect(agent.port()));
        auto a = p.hello();
        ASSERT_TRUE(a) << c.cfg;
        EXPECT_EQ(a->ok(), c.ok) << c.cfg;
        if (c.ok == 0) {
            // Refused: the answer, then the close; never served.
            p.request(21);
            EXPECT_TRUE(p.wait_closed()) << c.cfg;
            EXPECT_TRUE(agent.wait_output("not an Allowed Peer")) << c.cfg;
            AgentPeer q;
            ASSERT_TRUE(q.connect(agent.port()));
            ASSERT_TRUE(q.hello());
            q.close();
            agent.kill();
        } else {
            goodbye(p, 13);
            EXPECT_EQ(agent.wait_exit(), 0);
        }
    }
}

// Each connection is judged by its own peer's address, also when its thread
// and record memory served an allowed peer just before (and the other way).
TEST(Agentrun, AllowedPeersAreCheckedForEachConnection) {
    AgentProcess agent("AllowedPeer00=127.0.0.1\n");
    ASSERT_TRUE(agent.start());
    const struct {
        const char* source;
        int32_t ok;
    } sequence[] = {{"127.0.0.1", 1}, {"127.0.0.2", 0}, {"127.0.0.1", 1}, {"127.0.0.3", 0}, {"127.0.0.2", 0},
                    {"127.0.0.1", 1}};
    for (const auto& step : sequence) {
        const int fd = kvetest::connect_from(step.source, agent.port());
        ASSERT_GE(fd, 0) << step.source;
        AgentPeer p;
        p.adopt(fd);
        auto a = p.hello();
        ASSERT_TRUE(a) << step.source;
        EXPECT_EQ(a->ok(), step.ok) << step.source;
        // Either way the connection ends here: refused, it is closed by the
        // agent; allowed, by the peer, and the thread parks for the next.
        if (step.ok == 0) {
            EXPECT_TRUE(p.wait_closed()) << step.source;
        }
        p.close();
    }
    EXPECT_TRUE(agent.wait_output("not an Allowed Peer", 30, 3));
    stop(agent);
}

// 010.0.0.1 reads as 8.0.0.1 to the resolver: it admits neither that peer
// nor 10.0.0.1, in a network of the test's own where both can connect.
TEST(Agentrun, OctalLookingAllowedPeerAdmitsNoReadingOfIt) {
    kvetest::PrivateNetwork net({"8.0.0.1", "10.0.0.1", "10.0.0.2"});
    if (!net.ok()) GTEST_SKIP() << net.why();
    AgentProcess agent("AllowedPeer00=010.0.0.1\nAllowedPeer01=10.0.0.2\n");
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(kvetest::hello_ok_from("8.0.0.1", agent.port()), 0);
    EXPECT_EQ(kvetest::hello_ok_from("10.0.0.1", agent.port()), 0);
    EXPECT_EQ(kvetest::hello_ok_from("10.0.0.2", agent.port()), 1);
}

// A key that names an allowed peer only once blanks, punctuation and case
// are set aside is not read, and is named in a warning, also beside an entry
// that is read; a read key in other letter case is no near miss.
TEST(Agentrun, NearMissAllowedPeerKeyIsNamed) {
    const struct {
        const char* key;
        const char* host;  // its value, never admitted
    } near_misses[] = {
        {"AllowedPeer7", "127.0.0.2"},   {"AllowedPeer_01", "127.0.0.3"}, {"Allowed-Peer01", "127.0.0.4"},
        {"AllowedPeer.01", "127.0.0.5"}, {"#AllowedPeer02", "127.0.0.6"},
    };
    std::string text = "allowedpeer07=127.0.0.1\n";
    for (const auto& n : near_misses) text += std::string(n.key) + "=" + n.host + "\n";
    AgentProcess agent(text);
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(kvetest::hello_ok_from("127.0.0.1", agent.port()), 1);
    for (const auto& n : near_misses) EXPECT_EQ(kvetest::hello_ok_from(n.host, agent.port()), 0) << n.key;
    for (const auto& n : near_misses)
        EXPECT_TRUE(agent.wait_output(std::string("Warning: the key \"") + n.key + "\" of [TCPIPAGENT] is not read"))
            << n.key << "\n" << agent.output();
    const std::string out = agent.output();
    EXPECT_EQ(out.find("\"allowedpeer07\""), std::string::npos) << out;
    EXPECT_EQ(out.find("no AllowedPeer entry"), std::string::npos) << out;
}

// Allowed peers written where the agent does not read them (a blank before
// the '=', a misspelt section, no section at all) admit nobody, as the
// warning at start says; a misspelt section beside entries that are read
// changes nothing but a warning, and one that names no peer not even that.
TEST(Agentrun, AllowedPeersWrittenWhereTheyAreNotReadAdmitNobody) {
    const struct {
        const char* outside;  // before [TCPIPAGENT]
        const char* inside;
        const char* unread;   // as the warning at start names them; nullptr: none
        int32_t ok;           // the answer to a hello from 127.0.0.1
        bool everyone;        // "every peer is allowed" is said
    } cases[] = {
        {"", "AllowedPeer00 = 10.9.9.9\n", "the key \"AllowedPeer00 \" of [TCPIPAGENT]", 0, false},
        {"", "AllowedPeer100=127.0.0.1\n", "the key \"AllowedPeer100\" of [TCPIPAGENT]", 0, false},
        {"[TCPIP AGENT]\nAllowedPeer00=127.0.0.1\n", "", "the section [TCPIP AGENT]", 0, false},
        {"[tcpip-agent]\nallowedpeer01 = 127.0.0.1\n", "ClientName=x\n", "the section [tcpip-agent]", 0, false},
        {"AllowedPeer00=127.0.0.1\n", "", "the key \"AllowedPeer00\" before any section", 0, false},
        {"[TCPIP AGENT]\nAllowedPeer00=10.9.9.9\n", "AllowedPeer00=127.0.0.1\n", nullptr, 1, false},
        {"[TCPIP AGENT]\nClientName=x\n", "", nullptr, 1, true},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.outside) + "|" + c.inside;
        AgentProcess agent(c.inside);
        agent.add_cfg_text(c.outside);
        ASSERT_TRUE(agent.start()) << name;
        EXPECT_EQ(kvetest::hello_ok_from("127.0.0.1", agent.port()), c.ok) << name;
        if (c.ok == 0) {
            EXPECT_TRUE(agent.wait_output("not an Allowed Peer")) << name;
        }
        const std::string out = agent.output();
        const std::string summary = std::string("Warning: no peer is admitted: no AllowedPeer entry is read, and "
                                                "allowed peers are written where they are not read (") +
                                    (c.unread ? c.unread : "") + "). Write each as AllowedPeer00=<address>";
        EXPECT_EQ(out.find(c.unread ? summary : "no peer is admitted") != std::string::npos, c.unread != nullptr)
            << name << "\n" << out;
        EXPECT_EQ(out.find("every peer is allowed") != std::string::npos, c.everyone) << name << "\n" << out;
        agent.kill();
    }
}

TEST(Agentrun, NoAllowedPeerIsWarnedAtStart) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    EXPECT_TRUE(agent.wait_output("every peer is allowed"));
}

TEST(Agentrun, StopWaitsForTheLastConnection) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    AgentPeer a, b;
    ASSERT_TRUE(a.connect(agent.port()));
    ASSERT_TRUE(a.hello());
    ASSERT_TRUE(b.connect(agent.port()));
    ASSERT_TRUE(b.hello());
    goodbye(a, 13, 0);  // not the sole connection: ok 0, yet the stop stands
    expect_mem_usage(b);
    EXPECT_TRUE(agent.running());
    // New peers are still served while a connection is active.
    AgentPeer c;
    ASSERT_TRUE(c.connect(agent.port()));
    ASSERT_TRUE(c.hello());
    goodbye(c);
    EXPECT_TRUE(agent.running());
    goodbye(b);
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(Agentrun, StopAndShutDownCallsTheShutDown) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    ASSERT_TRUE(p.hello());
    goodbye(p, 33);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_NE(kvetest::read_file(kvetest::recorder_log()).find("poweroff"), std::string::npos);
}

TEST(Agentrun, SingleThreadedMode) {
    AgentProcess agent("", {"-s"});
    ASSERT_TRUE(agent.start());
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    ASSERT_TRUE(p.hello());
    expect_mem_usage(p);
    goodbye(p, 9);
    AgentPeer q;
    ASSERT_TRUE(q.connect(agent.port()));
    ASSERT_TRUE(q.hello());
    goodbye(q, 13);
    EXPECT_EQ(agent.wait_exit(), 1);
}

// A stop waits for the connections still active, also for one stuck in a
// program that never ends; a stop asked from outside while it waits cuts it,
// and the agent ends with status 0 for the stop, the stuck thread left
// behind.
TEST(Agentrun, StopLeavesAStuckConnectionBehind) {
    AgentProcess agent("RPCCommPacketTimeout=1\n");
    const std::string pidfile = agent.native("stuck.pid");
    // (Its output goes nowhere, so that it does not hold the agent's.)
    kvetest::write_file(agent.native("stuck.sh"), "echo $$ > '" + pidfile + "'\nexec sleep 120 >/dev/null 2>&1\n");
    ASSERT_TRUE(agent.start());
    AgentPeer a;
    ASSERT_TRUE(a.connect(agent.port()));
    ASSERT_TRUE(a.hello());
    ASSERT_TRUE(a.run("C:\\stuck.sh", "stuck"));
    AgentPeer b;
    ASSERT_TRUE(b.connect(agent.port()));
    ASSERT_TRUE(b.hello());
    ASSERT_TRUE(agent.wait_output("stuck.sh"));  // the program runs
    goodbye(b, 33);
    EXPECT_TRUE(agent.wait_output("Stop: waiting for 1 connection still active (1 in a request)"));
    EXPECT_TRUE(agent.running());
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait_exit(20), 0);
    EXPECT_TRUE(agent.wait_output("the connections still active are cut"));
    const std::string pid = kvetest::read_file(pidfile);
    if (!pid.empty()) ::kill(pid_t(std::stoi(pid)), SIGKILL);
}

TEST(Agentrun, HostilePeersNeverHurtOthers) {
    AgentProcess agent("RPCCommPacketTimeout=3\n");
    ASSERT_TRUE(agent.start());
    // A silent peer: connected, never says hello.
    AgentPeer silent;
    ASSERT_TRUE(silent.connect(agent.port()));

    auto header = [](int32_t length, int32_t code) {
        std::vector<uint8_t> h(20, 0);
        put_be32(h, OFF_LENGTH, length);
        put_be32(h, OFF_CODE, code);
        put_be32(h, OFF_OK, 1);
        return h;
    };
    for (int32_t len : {5, 100000, 40}) {
        AgentPeer bad;
        ASSERT_TRUE(bad.connect(agent.port()));
        // As a hello, and as a request after a good hello.
        ASSERT_TRUE(bad.send_raw(header(len, 8)));
        EXPECT_TRUE(bad.wait_closed()) << len;
        EXPECT_TRUE(agent.wait_output("Message length " + std::to_string(len))) << len;

        AgentPeer later;
        ASSERT_TRUE(later.connect(agent.port()));
        ASSERT_TRUE(later.hello());
        ASSERT_TRUE(later.send_raw(header(len, 24)));
        EXPECT_TRUE(later.wait_closed()) << len;
    }
    {
        AgentPeer cut;
        ASSERT_TRUE(cut.connect(agent.port()));
        std::vector<uint8_t> ten(10, 0x41);
        ASSERT_TRUE(cut.send_raw(ten));
    }
    // Meanwhile a good peer is served at once.
    AgentPeer good;
    ASSERT_TRUE(good.connect(agent.port()));
    ASSERT_TRUE(good.hello());
    expect_mem_usage(good);
    goodbye(good);
    // The silent peer is dropped at the idle limit.
    EXPECT_TRUE(silent.wait_closed(15));
    stop(agent);
}

TEST(Agentrun, IdleLimitClosesASilentConnection) {
    AgentProcess agent("RPCCommPacketTimeout=1\n");
    ASSERT_TRUE(agent.start());
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    ASSERT_TRUE(p.hello());
    EXPECT_TRUE(p.wait_closed(10));
    EXPECT_TRUE(agent.running());
}

TEST(Agentrun, FiftyConnectionsAtOnce) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    constexpr int N = 50;
    std::vector<std::unique_ptr<AgentPeer>> peers;
    for (int i = 0; i < N; ++i) {
        peers.push_back(std::make_unique<AgentPeer>());
        ASSERT_TRUE(peers.back()->connect(agent.port()));
    }
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (auto& p : peers)
        threads.emplace_back([&, peer = p.get()] {
            auto a = peer->hello("srv");
            if (!a || a->ok() != 1 || !peer->request(21)) return;
            request_record r;
            if (peer->recv_request(r) && r.code() == 21 && r.ok() == 1) served++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(served.load(), N);
    // All fifty are still open and idle: the agent spends no CPU on them.
    EXPECT_LE(agent.cpu_ticks_over(2000), 5) << "ticks while idle";
    for (auto& p : peers) goodbye(*p);
    stop(agent);
}

// Out of descriptors, the agent cannot take the queued peers: it must neither
// spin on the listening socket nor stop serving once descriptors come back.
TEST(Agentrun, DescriptorExhaustionNeitherSpinsNorStops) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    rlimit old{};
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit low{48, old.rlim_max};
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<std::unique_ptr<AgentPeer>> peers;
    for (int i = 0; i < 60; ++i) {
        peers.push_back(std::make_unique<AgentPeer>());
        ASSERT_TRUE(peers.back()->connect(agent.port()));
    }
    ASSERT_TRUE(agent.wait_output("Unable to accept a connection"));
    EXPECT_LE(agent.cpu_ticks_over(2000), 20) << "ticks while out of descriptors";
    // Descriptors come back (the sanitizers' own checks need some too).
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    peers.clear();
    stop(agent);
}

TEST(Agentrun, FlagFilesAndALeftOverConnectLock) {
    AgentProcess agent;
    // A former run ended while a connection was active.
    kvetest::write_file(agent.native("TEMP/CONNECT.QVA"), "");
    ASSERT_TRUE(agent.start());
    auto exists = [&](const char* rel) { return fs::exists(agent.native(rel)); };
    // The locks are taken before the first peer is accepted.
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    ASSERT_TRUE(p.hello());
    expect_mem_usage(p);
    EXPECT_TRUE(exists("TEMP/AGENT.QVA"));
    EXPECT_TRUE(exists("TEMP/RECOVER.QVA"));  // the left-over lock was seen
    EXPECT_TRUE(exists("TEMP/CONNECT.QVA"));  // this connection is active
    EXPECT_FALSE(exists("TEMP/CONNECT.FLG"));
    EXPECT_FALSE(exists("TEMP/AGENT.FLG"));
    goodbye(p);
    AgentPeer q;  // the goodbye's connection has ended once the next is served
    ASSERT_TRUE(q.connect(agent.port()));
    ASSERT_TRUE(q.hello());
    goodbye(q, 13, -1);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_FALSE(exists("TEMP/CONNECT.QVA"));
    EXPECT_FALSE(exists("TEMP/AGENT.QVA"));
    EXPECT_FALSE(exists("TEMP/RECOVER.QVA"));
}

TEST(Agentrun, NoRecoverLockAfterACleanEnd) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start());
    AgentPeer p;
    ASSERT_TRUE(p.connect(agent.port()));
    ASSERT_TRUE(p.hello());
    EXPECT_TRUE(fs::exists(agent.native("TEMP/AGENT.QVA")));
    EXPECT_FALSE(fs::exists(agent.native("TEMP/RECOVER.QVA")));
    goodbye(p, 13);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(agent.native("TEMP/CONNECT.QVA")));
}

TEST(Agentrun, OptionsUsageAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        std::string out;  // expected in the output
    } cases[] = {
        {{"-h", "bogus"}, "bogus is not a valid host type\nvalid host types are:\n\tNW\n\tWIN16\n\tWIN32\n\tWIN95\n\tDOS16\n\tOS2\n"},
        {{"-p", "0"}, "invalid port\n"},
        {{"-p", "abc"}, "invalid port\n"},
        {{"-p", "70000"}, "invalid port\n"},
        {{"-c", "x"}, ""},
        {{"-P", "x"}, ""},
        {{"-v"}, ""},
    };
    for (const Case& c : cases) {
        AgentProcess agent;
        ASSERT_TRUE(agent.start_raw(c.args));
        EXPECT_EQ(agent.wait_exit(), 1) << c.args[0];
        std::string out = agent.output();
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
        EXPECT_NE(out.find("usage: "), std::string::npos) << out;
        EXPECT_NE(out.find(" [-vts] [-p port-number] [-n nlspath] [servername]\n"), std::string::npos) << out;
    }
    AgentProcess ok("", {"-h", "win95", "-x", "ignored", "extra-operand"});
    ASSERT_TRUE(ok.start());
    // The output is read by a thread of its own: wait for it.
    EXPECT_TRUE(ok.wait_output("host type set to WIN95\n"));
    EXPECT_TRUE(ok.wait_output("Listening on Port: " + std::to_string(ok.port())));
}

}  // namespace
