// The allowed peers of the real agentrun as an administrator writes them, and
// as hosts that no entry admits try them: a list the administrator meant to
// write admits nobody in whatever form it is written, at every start; a file
// the agent cannot read stops it; host names are looked up beside the accept
// loop and kept fresh, each answer taken as it comes, never by a hello of its
// own, the last name in turn as the first however few threads are spare; and
// a host that no entry admits can neither flood the log nor multiply the
// look-ups, with a thread for each connection or one connection at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/state.h"
#include "agent/conn/allowed_peers.h"
#include "agent/conn/connection.h"
#include "agent/conn/peer_names.h"
#include "agent/run/fts_main.h"
#include "agent_support.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace kvetest;
using steady = std::chrono::steady_clock;

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

std::size_t lines(const std::string& text) { return count_of(text, "\n"); }

// The ok of the agent's answer to a hello from source, as hello_ok_from, the
// connection then closed with a reset.
std::optional<int32_t> hello_ok_aborted(const char* source, int port) {
    const int fd = connect_from(source, port);
    if (fd < 0) return std::nullopt;
    AgentPeer p;
    p.adopt(fd);
    const auto a = p.hello();
    reset_at_close(p.fd());
    p.close();
    if (!a) return std::nullopt;
    return a->ok();
}

// Hosts that no entry admits saying hello in a loop, as fast as they can,
// until stopped: count connections at a time, all from 127.0.0.2, or each
// from an address of its own from 127.0.0.2 on.
class RefusedHosts {
public:
    RefusedHosts(int port, int count, bool own_addresses) {
        for (int t = 0; t < count; ++t)
            hosts_.emplace_back([this, port, source = "127.0.0." + std::to_string(own_addresses ? 2 + t : 2)] {
                while (!done_)
                    if (hello_ok_aborted(source.c_str(), port) == 0) ++refused_;
            });
    }
    ~RefusedHosts() { stop(); }
    RefusedHosts(const RefusedHosts&) = delete;
    RefusedHosts& operator=(const RefusedHosts&) = delete;
    // Stops them; the number of their hellos that were refused.
    int stop() {
        done_ = true;
        for (auto& h : hosts_)
            if (h.joinable()) h.join();
        return refused_.load();
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> refused_{0};
    std::vector<std::thread> hosts_;
};

// This machine's name, which the agent looks up at start: a hosts file of
// the test's own keeps it from ever asking a name server for it.
std::string hosts_text(const std::string& more) {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return "127.0.0.1 localhost\n127.0.1.1 " + std::string(name) + "\n" + more;
}

// Each form of an allowed-peer list that the agent does not read, alone in
// the file: no host is admitted, and the warning at start names the line (a
// key that misses the entry's form by punctuation, by its name), at the
// first start and again at the next (the agent's own write-back of the file
// keeps the line as it was).
TEST(AllowedPeers, EveryFormOfAnUnreadListAdmitsNobodyAtEachStart) {
    const struct {
        const char* outside;  // before [TCPIPAGENT]
        const char* inside;
        const char* line;     // the second line of the file
        const char* named = nullptr;  // as the warning names it; nullptr: by its number and text
    } cases[] = {
        {"", "AllowedPeer_00=127.0.0.2\n", "AllowedPeer_00=127.0.0.2", "the key \"AllowedPeer_00\" of [TCPIPAGENT]"},
        {"", "AllowedPeers00=127.0.0.2\n", "AllowedPeers00=127.0.0.2"},
        {"", "AllowPeer00=127.0.0.2\n", "AllowPeer00=127.0.0.2"},
        {"", "AllowedPeerOO=127.0.0.2\n", "AllowedPeerOO=127.0.0.2"},
        {"", "AllowedPeer00:127.0.0.2\n", "AllowedPeer00:127.0.0.2"},
        {"", "AllowedPeer00 127.0.0.2\n", "AllowedPeer00 127.0.0.2"},
        {"", "AllowedPeer00\xC2\xA0=127.0.0.2\n", "AllowedPeer00\xC2\xA0=127.0.0.2"},
        {"", "#AllowedPeer00=127.0.0.2\n", "#AllowedPeer00=127.0.0.2", "the key \"#AllowedPeer00\" of [TCPIPAGENT]"},
        {"", "AllowedPeer00=\n", "AllowedPeer00="},
        {"[TCPIPAGNET]\nAllowedPeer00=127.0.0.2\n", "", "AllowedPeer00=127.0.0.2"},
        {"[TCPIPAGENTS]\nAllowedPeer00=127.0.0.2\n", "", "AllowedPeer00=127.0.0.2"},
        {"[TCPAGENT]\nAllowedPeer00=127.0.0.2\n", "", "AllowedPeer00=127.0.0.2"},
        {"[AGENT]\nAllowedPeer00=127.0.0.2\n", "", "AllowedPeer00=127.0.0.2"},
    };
    for (const auto& c : cases) {
        AgentProcess agent(c.inside);
        agent.add_cfg_text(c.outside);
        agent.keep_config();
        const std::string named = c.named ? c.named : std::string("line 2 \"") + c.line + "\"";
        for (int run = 0; run < 2; ++run) {
            ASSERT_TRUE(agent.start()) << c.line << "\n" << agent.output();
            EXPECT_EQ(hello_ok_from("127.0.0.2", agent.port()), 0) << c.line << " run " << run;
            EXPECT_TRUE(agent.wait_output("Warning: no peer is admitted")) << c.line << " run " << run;
            const std::string out = agent.output();
            EXPECT_NE(out.find(named), std::string::npos) << c.line << " run " << run << "\n" << out;
            EXPECT_EQ(out.find("every peer is allowed"), std::string::npos) << c.line << "\n" << out;
            agent.kill();
            EXPECT_NE(read_file(agent.native("etc/kveagent.cfg")).find(c.line), std::string::npos) << c.line;
        }
    }
}

// Nothing that speaks of peers outside a ';' comment: no entry admits every
// host, as ever; and values no host can match are named at start.
TEST(AllowedPeers, WithoutPeersEveryHostAndValuesThatMatchNoneAreNamed) {
    for (const char* text : {"", ";AllowedPeer00=127.0.0.1\n  ; allowed peers: none yet\n"}) {
        AgentProcess agent(text);
        ASSERT_TRUE(agent.start()) << text;
        EXPECT_EQ(hello_ok_from("127.0.0.2", agent.port()), 1) << text;
        EXPECT_TRUE(agent.wait_output("every peer is allowed")) << text;
    }
    AgentProcess agent("AllowedPeer00= 127.0.0.2\nAllowedPeer01=127.0.0.2 ; the server\n");
    ASSERT_TRUE(agent.start());
    EXPECT_EQ(hello_ok_from("127.0.0.2", agent.port()), 0);
    const std::string out = agent.output();
    EXPECT_NE(out.find("Warning: AllowedPeer00 \" 127.0.0.2\" is neither a dotted address nor a host name"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Warning: AllowedPeer01 \"127.0.0.2 ; the server\" is neither"), std::string::npos) << out;
}

// A configuration file the agent cannot read, a folder at its name or
// root's own file with the agent run by another user, stops the start before
// the agent listens, says why, and leaves the file as it was.
TEST(AllowedPeers, AConfigurationTheAgentCannotReadStopsTheStart) {
    const auto expect_refused = [](AgentProcess& agent, const std::string& why) {
        ASSERT_TRUE(agent.start(false));
        EXPECT_EQ(agent.wait_exit(), 1) << agent.output();
        const std::string out = agent.output();
        EXPECT_NE(out.find("The configuration file c:\\etc\\kveagent.cfg cannot be read: " + why), std::string::npos)
            << out;
        EXPECT_EQ(out.find("Listening on Port"), std::string::npos) << out;
    };
    {
        AgentProcess agent;
        fs::create_directories(agent.native("etc/kveagent.cfg"));
        agent.keep_config();
        expect_refused(agent, "a folder stands at its name");
        EXPECT_TRUE(fs::is_directory(agent.native("etc/kveagent.cfg")));
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a file the agent may not read needs another user than root";
    std::string why;
    if (!can_run_as(65534, 65534, why)) GTEST_SKIP() << why;
    AgentProcess agent("AllowedPeer00=127.0.0.1\n");
    agent.keep_config();
    const std::string cfg = agent.native("etc/kveagent.cfg");
    write_file(cfg, "[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\n");
    ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
    // The other user reaches the drive, its TEMP folder and the catalogues.
    for (const std::string& dir : {scratch_dir(), agent.drive_c(), agent.native("etc")})
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    fs::create_directories(agent.native("TEMP"));
    ASSERT_EQ(::chmod(agent.native("TEMP").c_str(), 0777), 0);
    agent.set_user(65534, 65534);
    expect_refused(agent, "error 5");
    ::chmod(scratch_dir().c_str(), 0700);
    EXPECT_EQ(read_file(cfg), "[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\n");
    struct stat st {};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A name server that drops every query holds nothing up: the host-name
// entries are looked up beside the accept loop, and the server, written as
// an address before them, is answered at once.
TEST(AllowedPeers, AMuteNameServerNeverHoldsTheFirstHello) {
    std::string why;
    if (!can_bind_files(why)) GTEST_SKIP() << why;
    const int mute = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.153", &at.sin_addr);
    if (::bind(mute, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(mute);
        GTEST_SKIP() << "no name server of the test's own on 127.0.0.153:53";
    }
    const std::string etc = make_temp_dir("names-");
    write_file(etc + "/resolv.conf", "nameserver 127.0.0.153\n");
    write_file(etc + "/hosts", hosts_text(""));
    AgentProcess agent("AllowedPeer00=127.0.0.1\nAllowedPeer01=server-a.kve-test\nAllowedPeer02=server-b.kve-test\n"
                       "AllowedPeer03=server-c.kve-test\n");
    agent.bind_file(etc + "/resolv.conf", "/etc/resolv.conf");
    agent.bind_file(etc + "/hosts", "/etc/hosts");
    ASSERT_TRUE(agent.start()) << agent.output();
    const auto listening = steady::now();
    EXPECT_EQ(hello_ok_from("127.0.0.1", agent.port()), 1);
    EXPECT_LT(std::chrono::duration<double>(steady::now() - listening).count(), 2.0) << agent.output();
    ::close(mute);
}

// A host-name entry that named another address at start, while a host no
// entry admits keeps its bound of waiting hellos full: once the name leads to
// the server, the server is answered within a round of look-ups, and from
// then on.
TEST(AllowedPeers, AServerWhoseNameMovedIsAnsweredAgain) {
    std::string why;
    if (!can_bind_files(why)) GTEST_SKIP() << why;
    const std::string hosts = make_temp_dir("names-") + "/hosts";
    write_file(hosts, hosts_text("127.0.0.9 kve-server.kve-test\n"));
    AgentProcess agent("AllowedPeer00=kve-server.kve-test\nRPCCommPacketTimeout=120\n");
    agent.bind_file(hosts, "/etc/hosts");
    ASSERT_TRUE(agent.start()) << agent.output();
    std::optional<SilentHost> silent(std::in_place, "127.0.0.2", agent.port(), FTS_HELLO_WAITS_MAX + 6);
    ASSERT_TRUE(agent.wait_output("connections are waiting for their hello from hosts no AllowedPeer entry admits"));
    write_file(hosts, hosts_text("127.0.0.1 kve-server.kve-test\n"));  // in place: the agent sees it
    const auto moved = steady::now();
    bool answered = false;
    while (!answered && steady::now() - moved < std::chrono::seconds(40)) {
        answered = hello_ok_from("127.0.0.1", agent.port()) == 1;
        if (!answered) std::this_thread::sleep_for(std::chrono::seconds(1));  // the server's pace
    }
    EXPECT_TRUE(answered) << agent.output();
    for (int i = 0; answered && i < 5; ++i) EXPECT_EQ(hello_ok_from("127.0.0.1", agent.port()), 1) << i;
}

// Refused hellos and connections closed by the full bound, as fast as a
// host can make them for 10 seconds, add a few lines a second to the log,
// with the counts of the others; the server is answered and logged as ever.
TEST(AllowedPeers, HostsNoEntryAdmitsCannotFloodTheLog) {
    AgentProcess agent("AllowedPeer00=127.0.0.1\nRPCCommPacketTimeout=120\n");
    ASSERT_TRUE(agent.start());
    ASSERT_EQ(hello_ok_from("127.0.0.1", agent.port()), 1);
    ASSERT_TRUE(agent.wait_output("Connection from srv1"));
    const std::size_t before = lines(agent.output());

    // Five seconds of refused hellos from four connections at a time, then
    // five of a bound kept full and every new connection closed by it.
    RefusedHosts flood(agent.port(), 4, false);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the flood's length
    const int refused = flood.stop();
    std::atomic<bool> done{false};
    int closed = 0;
    std::thread holder([&] {
        std::vector<int> held;
        while (!done) {
            const int fd = connect_from("127.0.0.3", agent.port());
            if (fd < 0) continue;
            if (held.size() < std::size_t(FTS_HELLO_WAITS_MAX)) {
                held.push_back(fd);
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) == 1) ++closed;
            reset_at_close(fd);
            ::close(fd);
        }
        for (int fd : held) {
            reset_at_close(fd);
            ::close(fd);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    done = true;
    holder.join();
    EXPECT_GT(closed, 100);
    EXPECT_GT(refused, 100);
    ASSERT_EQ(hello_ok_from("127.0.0.1", agent.port()), 1);
    ASSERT_TRUE(agent.wait_output("Connection from srv1", 30, 2));
    const std::string out = agent.output();
    EXPECT_LE(lines(out) - before, 100u) << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    EXPECT_NE(out.find("more from hosts no entry admits"), std::string::npos);
}

// A name server of the test's own on port 53 of a loopback address that no
// other test uses (tests run side by side), named to the agent by a
// resolv.conf bound over its own: it counts every query, and answers each
// with "no such name" (NXDOMAIN) at once or, late, after delay; or, mute,
// never.
class TestNameServer {
public:
    TestNameServer(const char* address, bool mute, std::chrono::milliseconds delay = {})
        : address_(address), mute_(mute), delay_(delay) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
        bound_ = true;
        server_ = std::thread([this] { serve(); });
    }
    ~TestNameServer() {
        done_ = true;
        if (server_.joinable()) server_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    TestNameServer(const TestNameServer&) = delete;
    TestNameServer& operator=(const TestNameServer&) = delete;

    bool bound() const { return bound_; }
    int queries() const { return queries_.load(); }
    // The agent asks this server for every name but this machine's own and
    // those of hosts (lines of a hosts file). Returns the hosts file the
    // agent reads, which the test may write anew.
    std::string name_server_of(AgentProcess& agent, const std::string& hosts = "") {
        const std::string etc = make_temp_dir("names-");
        write_file(etc + "/resolv.conf", "nameserver " + address_ + "\n");
        write_file(etc + "/hosts", hosts_text(hosts));
        agent.bind_file(etc + "/resolv.conf", "/etc/resolv.conf");
        agent.bind_file(etc + "/hosts", "/etc/hosts");
        return etc + "/hosts";
    }

private:
    void serve() {
        while (!done_) {
            while (!late_.empty() && late_.front().due <= steady::now()) {
                const late_answer& a = late_.front();
                ::sendto(fd_, a.bytes.data(), a.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a.to), sizeof a.to);
                late_.pop_front();
            }
            auto wait = std::chrono::milliseconds(100);
            if (!late_.empty())
                wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(late_.front().due - steady::now()),
                                  std::chrono::milliseconds(0), wait);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(wait.count())) != 1) continue;
            uint8_t query[1500];
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n <= 0) continue;
            ++queries_;
            if (mute_) continue;
            std::vector<uint8_t> answer = no_such_name(query, std::size_t(n));
            if (answer.empty()) continue;
            if (delay_.count() > 0)
                late_.push_back(late_answer{steady::now() + delay_, std::move(answer), from});
            else
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
    }
    // The query's id and question, QR set, RCODE 3; empty when the query is
    // too short to hold a question.
    static std::vector<uint8_t> no_such_name(const uint8_t* q, std::size_t n) {
        std::size_t at = 12;
        while (at < n && q[at] != 0) {
            if (q[at] & 0xC0) return {};
            at += 1 + q[at];
        }
        if (at + 5 > n) return {};
        std::vector<uint8_t> r(q, q + at + 5);
        r[2] = uint8_t(0x80 | (q[2] & 0x79));  // QR, and the query's opcode and RD
        r[3] = 0x80 | 3;                       // RA, NXDOMAIN
        r[4] = 0, r[5] = 1;                    // one question, no other record
        std::fill(r.begin() + 6, r.begin() + 12, uint8_t(0));
        return r;
    }

    struct late_answer {
        steady::time_point due;
        std::vector<uint8_t> bytes;
        sockaddr_in to;
    };

    const std::string address_;
    const bool mute_;
    const std::chrono::milliseconds delay_;
    std::deque<late_answer> late_;  // in the order they fall due (the serving thread's own)
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> done_{false};
    std::atomic<int> queries_{0};
    std::thread server_;
};

// The seconds a hello from source takes to be answered, and its ok.
std::pair<std::optional<int32_t>, double> timed_hello(const char* source, int port) {
    const auto began = steady::now();
    const auto ok = hello_ok_from(source, port);
    return {ok, std::chrono::duration<double>(steady::now() - began).count()};
}

// The seconds until a hello from source is admitted, tried at the server's
// pace for at most 10 seconds; nullopt when it never was.
std::optional<double> admitted_after(const char* source, int port) {
    const auto began = steady::now();
    const auto seconds = [&] { return std::chrono::duration<double>(steady::now() - began).count(); };
    while (seconds() < 10) {
        if (hello_ok_from(source, port) == 1) return seconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server's pace
    }
    return std::nullopt;
}

// A name server that drops every query, with three host-name entries before
// the server's address: every hello of the server is answered at once, the
// first while the first round of look-ups is under way, the others after
// refused hellos of another host and while such hellos keep asking for
// rounds that never end before their bound.
TEST(AllowedPeers, AMuteNameServerNeverHoldsTheServerWrittenAfterNames) {
    std::string why;
    if (!can_bind_files(why)) GTEST_SKIP() << why;
    TestNameServer names("127.0.0.154", true);
    if (!names.bound()) GTEST_SKIP() << "no name server of the test's own on 127.0.0.154:53";
    AgentProcess agent("AllowedPeer00=server-a.kve-test\nAllowedPeer01=server-b.kve-test\n"
                       "AllowedPeer02=server-c.kve-test\nAllowedPeer03=127.0.0.1\n");
    names.name_server_of(agent);
    ASSERT_TRUE(agent.start()) << agent.output();
    const auto first = timed_hello("127.0.0.1", agent.port());
    EXPECT_EQ(first.first, 1);
    EXPECT_LT(first.second, 1.0);
    EXPECT_EQ(hello_ok_from("127.0.0.2", agent.port()), 0);

    RefusedHosts flood(agent.port(), 2, false);
    int answered = 0;
    double slowest = 0;
    const auto began = steady::now();
    // Longer than a round that waits out its bound, and the pause after it.
    while (steady::now() - began < std::chrono::seconds(PEER_NAME_LOOKUP_SECONDS + 3)) {
        const auto [ok, seconds] = timed_hello("127.0.0.1", agent.port());
        EXPECT_EQ(ok, 1) << answered;
        EXPECT_LT(seconds, 1.0) << answered;
        slowest = std::max(slowest, seconds);
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's pace
    }
    EXPECT_GT(flood.stop(), 0);
    EXPECT_LE(names.queries(), 60);  // a look-up under way is not asked again
    RecordProperty("server_hellos", answered);
    RecordProperty("queries", names.queries());
    RecordProperty("slowest_server_hello_ms", int(slowest * 1000));
}

// A name server that answers at once that no name exists, three host-name
// entries, and refused hellos from another host as fast as it can make them
// for 5 seconds: the names are looked up a round a second at most, not once
// per hello; every hello is refused; the warning for the names that do not
// resolve is said, but a few times a second at most.
TEST(AllowedPeers, RefusedHellosNeverMultiplyTheLookUps) {
    std::string why;
    if (!can_bind_files(why)) GTEST_SKIP() << why;
    TestNameServer names("127.0.0.155", false);
    if (!names.bound()) GTEST_SKIP() << "no name server of the test's own on 127.0.0.155:53";
    AgentProcess agent("AllowedPeer00=server-a.kve-test\nAllowedPeer01=server-b.kve-test\n"
                       "AllowedPeer02=server-c.kve-test\nRPCCommPacketTimeout=120\n");
    names.name_server_of(agent);
    ASSERT_TRUE(agent.start()) << agent.output();
    std::atomic<bool> done{false};
    std::atomic<int> refused{0}, admitted{0}, failed{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t)
        hosts.emplace_back([&] {
            while (!done) {
                const auto ok = hello_ok_aborted("127.0.0.2", agent.port());
                ++(!ok ? failed : *ok == 0 ? refused : admitted);
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the flood's length
    done = true;
    for (auto& h : hosts) h.join();
    EXPECT_GT(refused.load(), 100);
    EXPECT_EQ(admitted.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(names.queries(), 60);
    const std::string warning = "Unable to resolve hostname of Allowed Peer !";
    ASSERT_TRUE(agent.wait_output(warning)) << agent.output();
    const std::string out = agent.output();
    EXPECT_LE(count_of(out, warning), 20u) << out.substr(out.size() > 20000 ? out.size() - 20000 : 0);
    RecordProperty("refused_hellos", refused.load());
    RecordProperty("queries", names.queries());
    RecordProperty("warnings", int(count_of(out, warning)));
}

// Two host-name entries whose look-ups hang and a third that answers at
// once: the third's address is admitted at once, each look-up's answer being
// taken as it comes, and again at once when its answer moves to another
// address, while the round that looks the others up still waits; the old
// address is refused from then on.
TEST(AllowedPeers, AnAnswerIsTakenAsItComesWhateverOtherNamesDo) {
    std::string why;
    if (!can_bind_files(why)) GTEST_SKIP() << why;
    TestNameServer names("127.0.0.157", true);
    if (!names.bound()) GTEST_SKIP() << "no name server of the test's own on 127.0.0.157:53";
    AgentProcess agent("AllowedPeer00=server-a.kve-test\nAllowedPeer01=server-b.kve-test\n"
                       "AllowedPeer02=server-c.kve-test\n");
    const std::string hosts = names.name_server_of(agent, "127.0.0.1 server-c.kve-test\n");
    ASSERT_TRUE(agent.start()) << agent.output();
    const auto first = admitted_after("127.0.0.1", agent.port());
    ASSERT_TRUE(first) << agent.output();
    EXPECT_LT(*first, 2.0);
    write_file(hosts, hosts_text("127.0.0.3 server-c.kve-test\n"));  // in place: the agent sees it
    const auto moved = admitted_after("127.0.0.3", agent.port());
    ASSERT_TRUE(moved) << agent.output();
    EXPECT_LT(*moved, 2.5);
    EXPECT_EQ(hello_ok_from("127.0.0.1", agent.port()), 0);
    EXPECT_EQ(hello_ok_from("127.0.0.3", agent.port()), 1);
    RecordProperty("first_ms", int(*first * 1000));
    RecordProperty("moved_ms", int(*moved * 1000));
}

// Two look-ups under way at most (the threads a busy machine has to spare),
// ten host-name entries, the first nine answered by the name server only
// after half a second, so that two of them hold both threads at every round,
// and the tenth naming the server in the hosts file: each round starts with
// the names the last one could not look up, so the tenth is looked up within
// a few rounds and the server admitted, as it would be were it named first.
TEST(AllowedPeers, WithTwoLookUpThreadsTheServerNamedLastIsAdmitted) {
    std::string why;
    if (!can_bind_files(why)) GTEST_SKIP() << why;
    TestNameServer names("127.0.0.158", false, std::chrono::milliseconds(500));
    if (!names.bound()) GTEST_SKIP() << "no name server of the test's own on 127.0.0.158:53";
    std::string entries;
    for (int i = 0; i < 10; ++i)
        entries += "AllowedPeer0" + std::to_string(i) + "=server-" + std::to_string(i) + ".kve-test\n";
    AgentProcess agent(entries);
    names.name_server_of(agent, "127.0.0.1 server-9.kve-test\n");
    agent.set_env("KVE_PEER_LOOKUP_THREADS", "2");
    ASSERT_TRUE(agent.start()) << agent.output();
    const auto admitted = admitted_after("127.0.0.1", agent.port());
    ASSERT_TRUE(admitted) << "queries " << names.queries() << "\n" << agent.output();
    EXPECT_EQ(hello_ok_from("127.0.0.2", agent.port()), 0);
    RecordProperty("admitted_ms", int(*admitted * 1000));
    RecordProperty("queries", names.queries());
}

// One connection at a time (-s), and 20 hosts that no entry admits saying
// hello in a loop: the accept loop's line that comes with each of their
// connections is held back as their refused hellos are, a few lines a
// second with the counts of the others; the server's lines are all written.
TEST(AllowedPeers, OneConnectionAtATimeRefusedHostsCannotFloodTheLog) {
    AgentProcess agent("AllowedPeer00=127.0.0.1\n", {"-s"});
    ASSERT_TRUE(agent.start());
    ASSERT_EQ(hello_ok_from("127.0.0.1", agent.port()), 1);
    ASSERT_TRUE(agent.wait_output("Connection from srv1"));
    const std::size_t before = agent.output().size();
    RefusedHosts flood(agent.port(), 20, true);
    std::this_thread::sleep_for(std::chrono::seconds(10));  // the flood's length
    const int refused = flood.stop();
    EXPECT_GT(refused, 200);
    ASSERT_EQ(hello_ok_from("127.0.0.1", agent.port()), 1);
    ASSERT_TRUE(agent.wait_output("Connection from srv1", 30, 2));
    const std::string out = agent.output();
    // What the flood wrote: everything up to the server's second hello.
    const std::string written = out.substr(before, out.rfind("Connection from srv1") - before);
    EXPECT_LE(lines(written), 60u) << written.substr(written.size() > 20000 ? written.size() - 20000 : 0);
    EXPECT_NE(written.find("Waiting for a connection ... and "), std::string::npos) << written.substr(0, 5000);
    RecordProperty("refused_hellos", refused);
    RecordProperty("lines", int(lines(written)));
}

// One connection at a time (-s), a name server that drops every query, three
// host-name entries before the server's address and 20 hosts that no entry
// admits saying hello in a loop: no refused hello waits for a round of
// look-ups on the loop's only thread, so each hello of the server is
// answered within the time the connections queued before it take.
TEST(AllowedPeers, OneConnectionAtATimeNeverWaitsForTheLookUps) {
    std::string why;
    if (!can_bind_files(why)) GTEST_SKIP() << why;
    TestNameServer names("127.0.0.156", true);
    if (!names.bound()) GTEST_SKIP() << "no name server of the test's own on 127.0.0.156:53";
    AgentProcess agent("AllowedPeer00=server-a.kve-test\nAllowedPeer01=server-b.kve-test\n"
                       "AllowedPeer02=server-c.kve-test\nAllowedPeer03=127.0.0.1\n",
                       {"-s"});
    names.name_server_of(agent);
    ASSERT_TRUE(agent.start()) << agent.output();
    RefusedHosts flood(agent.port(), 20, true);
    double slowest = 0;
    for (int i = 0; i < 30; ++i) {
        const auto [ok, seconds] = timed_hello("127.0.0.1", agent.port());
        EXPECT_EQ(ok, 1) << i;
        EXPECT_LT(seconds, 1.5) << i;
        slowest = std::max(slowest, seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server's pace
    }
    const int refused = flood.stop();
    EXPECT_GT(refused, 0);
    RecordProperty("refused_hellos", refused);
    RecordProperty("slowest_server_hello_ms", int(slowest * 1000));
}

// A value that holds a NUL (the file may hold one, and the value keeps it)
// is named at start as matching no peer, and matches none: not the address
// or the name written before the NUL.
TEST(AllowedPeers, AValueHoldingANulMatchesNoPeer) {
    using namespace std::string_literals;
    AgentProcess agent("AllowedPeer00=127.0.0.2\n");
    agent.keep_config();
    write_file(agent.native("etc/kveagent.cfg"),
               "[TCPIPAGENT]\nAllowedPeer00=127.0.0.1\0x\nAllowedPeer01=localhost\0x\n"s);
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(agent.start()) << agent.output();
        EXPECT_EQ(hello_ok_from("127.0.0.1", agent.port()), 0) << run;
        EXPECT_EQ(hello_ok_from("127.0.0.2", agent.port()), 0) << run;
        const std::string out = agent.output();
        for (const char* value : {"127.0.0.1", "localhost"}) {
            const std::string key = value[0] == '1' ? "AllowedPeer00" : "AllowedPeer01";
            EXPECT_NE(out.find("Warning: " + key + " \"" + value + "\\x00x\" is neither a dotted address nor a host name"),
                      std::string::npos)
                << out;
        }
        EXPECT_EQ(count_of(out, "it matches no peer."), 2u) << out;
        agent.kill();
        EXPECT_NE(read_file(agent.native("etc/kveagent.cfg")).find("AllowedPeer00=127.0.0.1\0x\n"s), std::string::npos);
    }
}

// Where no thread of the rounds runs (a program that never started one), the
// check of a hello makes the round itself, from the configuration: a host
// name admits the address it gives, and no other.
TEST(AllowedPeers, WithoutTheThreadOfRoundsTheCheckMakesTheRound) {
    ASSERT_NE(agent_state_create(), nullptr);
    config_get()->AllowedPeer[0] = "localhost";
    connection_record server;
    server.accepted_peer = inet_addr("127.0.0.1");
    connection_record other;
    other.accepted_peer = inet_addr("127.0.0.2");
    EXPECT_FALSE(peer_may_be_admitted(*server.accepted_peer));
    EXPECT_EQ(secure_peer_allowed(&server), 0);
    EXPECT_TRUE(peer_may_be_admitted(*server.accepted_peer));
    EXPECT_EQ(secure_peer_allowed(&other), -1);
    agent_state_destroy();
}

}  // namespace
