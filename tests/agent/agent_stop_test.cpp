// Stops of the real agentrun: a stop lets the connections at work finish
// their requests, only silent ones are cut, and Ctrl-C or SIGTERM run the
// exit path that releases the lock files. Peers that trickle their messages
// are cut when a message's time is up, stop or not, and connections waiting
// for their hello are bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "agent/run/fts_main.h"
#include "agent_support.h"
#include "package/context/fp_ctx.h"
#include "package_builder.h"
#include "package_server.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace kvetest;

namespace {

// Pause between pieces: the transfer and the install below take 3 to 4
// seconds, well past the packet time-out of 2 the agent runs with.
constexpr int kPauseMs = 250;

// The lock files left in the agent's TEMP folder.
std::vector<std::string> lock_files(const AgentProcess& agent) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(agent.native("TEMP")))
        if (e.path().extension() == ".QVA") out.push_back(e.path().filename().string());
    return out;
}

std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// A greeted peer; payload: the largest block the agent takes.
bool open_peer(AgentPeer& p, int port, int* payload = nullptr) {
    if (!p.connect(port)) return false;
    auto h = p.hello();
    if (!h || h->ok() != 1) return false;
    if (payload) *payload = h->recv_block() - 20;
    return true;
}

// The agent's threads now.
int thread_count(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::end(it);
         it.increment(ec))
        ++n;
    return n;
}

std::vector<uint8_t> request_bytes(int32_t code) {
    request_record r;
    r.clear(code);
    r.set_ok(1);
    r.set_name("trickler");
    std::array<uint8_t, REQUEST_BUFFER_SIZE> image{};
    const auto bytes = request_encode(r, image);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

using steady = std::chrono::steady_clock;

// A peer that sends its message one byte every pause_ms (its pace, not a
// synchronisation) until the agent closes the connection: the seconds from
// its first byte to the close, or nullopt when the whole message went out
// first. after_first runs once the first byte is out.
std::optional<double> trickle(int fd, std::span<const uint8_t> bytes, int pause_ms,
                              const std::function<void()>& after_first = {}) {
    const auto t0 = steady::now();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        ::send(fd, &bytes[i], 1, MSG_NOSIGNAL);  // fails once the agent has reset it
        if (i == 0 && after_first) after_first();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, pause_ms) > 0) {
            uint8_t c;
            if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) return std::chrono::duration<double>(steady::now() - t0).count();
        }
    }
    return std::nullopt;
}

bool goodbye(AgentPeer& p, int32_t code = 9) {
    if (!p.request(code, "srv1")) return false;
    auto r = p.recv_reply();
    return r && r->code == MSG_REPLY && p.wait_closed();
}

// Request 1, one file in blocks of payload (the last one short), each
// acknowledged, with between_blocks called after every block; the final
// answer's ok, or nullopt on a protocol fault.
std::optional<int32_t> send_file(AgentPeer& p, const std::string& path2, const std::string& data, int payload,
                                 const std::function<void(std::size_t)>& between_blocks) {
    request_record r;
    r.clear(1);
    r.set_ok(1);
    r.set_size(int32_t(data.size()));
    r.set_mode(0644);
    r.set_path("source.bin");
    r.set_path2(path2);
    request_record a;
    if (!p.send_request(r) || !p.recv_request(a) || a.ok() != 1) return std::nullopt;
    int32_t seq = 0;
    for (std::size_t off = 0;; off += std::size_t(payload), ++seq) {
        const std::size_t n = std::min<std::size_t>(std::size_t(payload), data.size() - off);
        const bool last = n < std::size_t(payload);
        std::vector<uint8_t> b(20 + n);
        const std::span bytes(reinterpret_cast<const uint8_t*>(data.data() + off), n);
        if (!p.send_msg(data_block_encode({last ? MSG_DATA_LAST : MSG_DATA_MORE, 1, seq, 0, bytes}, b)))
            return std::nullopt;
        auto reply = p.recv_reply();
        if (!reply || reply->value != seq) return std::nullopt;
        if (last || reply->ok != 1) return reply->ok;
        between_blocks(std::size_t(seq));
    }
}

// A package of one file, a.txt ("alpha") into C:\app, whose after-script
// (run once the file is in) is script; streams are served on the loopback.
PackageBuild after_script_package(const std::string& script) {
    TempDrive src{'C'};
    use_loopback_for_streams();
    write_file(src.native("pkg/a.txt"), "alpha");
    write_file(src.native("s/after.cmd"), script);
    PackageOptions o;
    o.flags = FP_OPF_RUN_SCRIPTS;
    o.fpname = "app";
    return build_package(
        "#*QXK-v2.02\ndescend_dirs=y\nnt_after_prog_path=/s/after.cmd\nnt_after_prog_from_src=y\n%\n/pkg d=/app\n%\n%\n",
        o);
}

}  // namespace

TEST(AgentStop, ConnectionsAtWorkFinishAndOnlySilentOnesAreCut) {
    TempDrive src{'C'};  // the package is built from here
    use_loopback_for_streams();
    const std::string content = noise(120000, 1);
    write_file(src.native("pkg/a.bin"), content);
    write_file(src.native("pkg/b.txt"), "beta");
    PackageOptions o;
    o.fpname = "app";
    const PackageBuild package = build_package("#*QXK-v2.02\ndescend_dirs=y\n%\n/pkg d=/app\n%\n%\n", o);
    ASSERT_EQ(package.status, 0) << package.log;

    AgentProcess agent("RPCCommPacketTimeout=2\n");
    ASSERT_TRUE(agent.start());
    PackageServer server(agent.port());
    ASSERT_TRUE(server.ok());
    AgentPeer sender, silent, stopper;
    int payload = 0;
    ASSERT_TRUE(open_peer(sender, agent.port(), &payload));
    ASSERT_TRUE(open_peer(silent, agent.port()));

    // A 'B' install paced to outlast the time-out, on its own connection.
    PackageAnswer installed;
    std::thread installer([&] {
        StreamPlan plan;
        plan.bytes = package.bytes;
        plan.piece_size = 8192;
        plan.pause_ms = kPauseMs;
        installed = server.request_stream(301, "", std::move(plan));
    });
    // A transfer paced the same way; the stop comes after its first block.
    const std::string data = noise(std::size_t(payload) * 14 + 100, 2);
    const auto sent = send_file(sender, "C:\\big.bin", data, payload, [&](std::size_t block) {
        if (block == 0) {
            ASSERT_TRUE(open_peer(stopper, agent.port()));
            // Other connections are active: ok 0, and the stop holds once they end.
            ASSERT_TRUE(stopper.request(13));
            auto r = stopper.recv_reply();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->ok, 0);
            EXPECT_TRUE(stopper.wait_closed());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    });
    installer.join();

    // Both finished whole, with their answers.
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 1);
    EXPECT_TRUE(read_file(agent.native("big.bin")) == data);
    ASSERT_TRUE(installed.complete);
    EXPECT_TRUE(installed.stream_served);
    EXPECT_EQ(installed.status, 0) << installed.log;
    EXPECT_TRUE(read_file(agent.native("app/pkg/a.bin")) == content);
    EXPECT_EQ(read_file(agent.native("app/pkg/b.txt")), "beta");
    // The silent connection was cut at the time-out, as any silent one is.
    EXPECT_TRUE(silent.wait_closed(15));
    // The working connections end as usual; then the agent ends.
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(goodbye(server.peer()));
    EXPECT_TRUE(goodbye(sender));
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_EQ(lock_files(agent), std::vector<std::string>{});
}

// Ctrl-C and SIGTERM stop the console agent through its exit path: no lock
// file stays. With a connection still open, a second signal cuts it.
TEST(AgentStop, SignalsRunTheExitPath) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        AgentProcess idle;
        ASSERT_TRUE(idle.start());
        EXPECT_TRUE(eventually([&] { return !lock_files(idle).empty(); }));
        ASSERT_EQ(::kill(idle.pid(), sig), 0);
        EXPECT_EQ(idle.wait_exit(), 0);
        EXPECT_EQ(lock_files(idle), std::vector<std::string>{});

        AgentProcess busy;
        ASSERT_TRUE(busy.start());
        AgentPeer p;
        ASSERT_TRUE(open_peer(p, busy.port()));
        EXPECT_TRUE(eventually([&] { return fs::exists(busy.native("TEMP/CONNECT.QVA")); }));
        ASSERT_EQ(::kill(busy.pid(), sig), 0);
        ASSERT_TRUE(busy.wait_output("Stop requested by a signal"));
        ASSERT_EQ(::kill(busy.pid(), sig), 0);
        EXPECT_TRUE(p.wait_closed());
        EXPECT_EQ(busy.wait_exit(), 0) << busy.output();
        EXPECT_EQ(lock_files(busy), std::vector<std::string>{});
    }
}

// A request whose work lasts, here a package's after-script running well past
// the packet time-out after a stop, is never cut: its answer goes out, the
// script ends before the agent does, and nothing is left in TEMP.
TEST(AgentStop, ARequestAtWorkIsNeverCut) {
    const PackageBuild package =
        after_script_package("echo > \"$KVE_DRIVE_C/started\"\nsleep 12\necho > \"$KVE_DRIVE_C/done\"\n");
    ASSERT_EQ(package.status, 0) << package.log;

    AgentProcess agent("RPCCommPacketTimeout=5\n");
    ASSERT_TRUE(agent.start());
    PackageServer server(agent.port());
    ASSERT_TRUE(server.ok());
    PackageAnswer installed;
    std::thread installer([&] { installed = server.install_stream(package.bytes); });
    // The stop comes while the script runs, from another connection.
    EXPECT_TRUE(eventually([&] { return fs::exists(agent.native("started")); }));
    AgentPeer stopper;
    ASSERT_TRUE(open_peer(stopper, agent.port()));
    EXPECT_TRUE(goodbye(stopper, 13));
    EXPECT_TRUE(agent.wait_output("Stop: waiting for 1 connection still active (1 in a request)"));
    installer.join();

    ASSERT_TRUE(installed.complete);
    EXPECT_EQ(installed.status, 0) << installed.log;
    EXPECT_EQ(read_file(agent.native("app/pkg/a.txt")), "alpha");
    EXPECT_TRUE(goodbye(server.peer()));
    EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
    EXPECT_TRUE(fs::exists(agent.native("done")));  // the script ended first
    for (const auto& e : fs::directory_iterator(agent.native("TEMP"))) {
        EXPECT_FALSE(e.is_directory()) << e.path();
        EXPECT_NE(e.path().extension(), ".QVA") << e.path();
    }
}

// A message must come whole within the packet time-out of its first byte: a
// peer that sends one byte every 2 seconds is cut, whether it is not even an
// allowed peer and trickles its hello, or trickles a request after a stop;
// and a stop with such a peer connected ends as soon as it is cut.
TEST(AgentStop, TricklingPeersAreCutWithinATimeOut) {
    constexpr int kTimeOut = 3, kPauseMs = 2000;
    const std::string config = "RPCCommPacketTimeout=" + std::to_string(kTimeOut) + "\nAllowedPeer00=127.0.0.1\n";
    const auto hello = request_bytes(MSG_HELLO), ping = request_bytes(24);
    // "About one time-out" with room for a loaded machine; without the rule
    // the cut would come only after 820 pauses.
    constexpr double kBound = 2 * kTimeOut + 2;

    AgentProcess quiet(config), stopped(config), after_stop(config);
    ASSERT_TRUE(quiet.start());
    ASSERT_TRUE(stopped.start());
    ASSERT_TRUE(after_stop.start());
    std::vector<std::thread> peers;
    // A host that is no allowed peer trickles its hello.
    peers.emplace_back([&] {
        const int fd = connect_from("127.0.0.2", quiet.port());
        ASSERT_GE(fd, 0);
        const auto cut = trickle(fd, hello, kPauseMs);
        ::close(fd);
        ASSERT_TRUE(cut);
        EXPECT_LT(*cut, kBound);
        EXPECT_TRUE(quiet.running());
    });
    // The same while the agent stops: the stop ends with the cut.
    peers.emplace_back([&] {
        const int fd = connect_from("127.0.0.2", stopped.port());
        ASSERT_GE(fd, 0);
        const auto t0 = steady::now();
        const auto cut = trickle(fd, hello, kPauseMs, [&] { ::kill(stopped.pid(), SIGTERM); });
        ::close(fd);
        ASSERT_TRUE(cut);
        EXPECT_LT(*cut, kBound);
        EXPECT_EQ(stopped.wait_exit(int(kBound)), 0);
        EXPECT_LT(std::chrono::duration<double>(steady::now() - t0).count(), kBound + 1);
    });
    // An allowed peer, greeted, trickles a request after the stop.
    peers.emplace_back([&] {
        AgentPeer p;
        ASSERT_TRUE(open_peer(p, after_stop.port()));
        ASSERT_EQ(::kill(after_stop.pid(), SIGTERM), 0);
        ASSERT_TRUE(after_stop.wait_output("Stop: waiting for 1 connection still active (0 in a request)"));
        const auto cut = trickle(p.fd(), ping, kPauseMs);
        ASSERT_TRUE(cut);
        EXPECT_LT(*cut, kBound);
        EXPECT_EQ(after_stop.wait_exit(int(kBound)), 0);
        EXPECT_TRUE(after_stop.wait_output("Message header incomplete"));
    });
    for (auto& t : peers) t.join();
    EXPECT_TRUE(quiet.wait_output("Message header incomplete"));
}

// Connections that never say hello hold a thread each only up to the bound;
// those beyond it are closed at once, with one line for the burst. When they
// go, a peer is answered at once.
TEST(AgentStop, WaitingHellosAreBounded) {
    constexpr int kConnections = 400;
    AgentProcess agent("AllowedPeer00=127.0.0.1\nRPCCommPacketTimeout=120\n");
    ASSERT_TRUE(agent.start());
    {
        AgentPeer first;  // leaves a parked thread, as any served peer does
        ASSERT_TRUE(open_peer(first, agent.port()));
        EXPECT_TRUE(goodbye(first));
    }
    const int own = thread_count(agent.pid());
    ASSERT_GT(own, 0);

    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = connect_from("127.0.0.2", agent.port());
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // Closed by the agent: readable with nothing to read.
    auto closed = [&] {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        ::poll(p.data(), p.size(), 0);
        return int(std::count_if(p.begin(), p.end(), [](const pollfd& x) { return x.revents != 0; }));
    };
    EXPECT_TRUE(eventually([&] { return closed() == kConnections - FTS_HELLO_WAITS_MAX; })) << closed();
    EXPECT_LE(thread_count(agent.pid()), own + FTS_HELLO_WAITS_MAX);
    EXPECT_TRUE(agent.wait_output("connections are waiting for their hello"));

    for (int fd : fds) ::close(fd);
    // Their threads end, up to eight of them parked for later connections.
    EXPECT_TRUE(eventually([&] { return thread_count(agent.pid()) <= own + 8; }));
    AgentPeer later;
    ASSERT_TRUE(open_peer(later, agent.port()));
    EXPECT_TRUE(goodbye(later));
    const std::string out = agent.output();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = out.find("waiting for their hello", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << out;
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
}

// A host that no entry admits may fill its own bound of waiting hellos, and
// keep it full, without keeping the allowed server out: each of its hellos
// is answered, and a burst of hundreds of the server's own connections
// waiting at once is never turned away.
TEST(AgentStop, UnknownHostsNeverKeepTheAllowedServerOut) {
    constexpr int kSilent = FTS_HELLO_WAITS_MAX + 6, kServerBurst = 300;
    AgentProcess agent("AllowedPeer00=127.0.0.1\nRPCCommPacketTimeout=120\n");
    ASSERT_TRUE(agent.start());
    // The host keeps its connections open and renews each one closed.
    std::optional<SilentHost> silent(std::in_place, "127.0.0.2", agent.port(), kSilent);
    ASSERT_TRUE(agent.wait_output("connections are waiting for their hello from hosts no AllowedPeer entry admits"));
    // The server's hello every second is answered at once.
    for (int i = 0; i < 5; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::seconds(1));  // the server's pace
        EXPECT_EQ(hello_ok_from("127.0.0.1", agent.port()), 1) << i;
    }
    // Hundreds of the server's connections wait for their hello at once; none
    // was closed: each hello is answered.
    std::vector<AgentPeer> burst(kServerBurst);
    for (auto& p : burst) ASSERT_TRUE(p.connect(agent.port()));
    for (auto& p : burst) {
        auto h = p.hello();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->ok(), 1);
    }
    silent.reset();
    for (auto& p : burst) EXPECT_TRUE(goodbye(p));
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
}

// A stop that cuts connections says so in one line, at notice priority,
// with how many it cut: no error for each of them, and no error line that
// names no error.
TEST(AgentStop, AStopThatCutsConnectionsSaysSoOnce) {
    constexpr int kSilent = 12;
    AgentProcess agent("AllowedPeer00=127.0.0.1\n");
    ASSERT_TRUE(agent.start()) << agent.output();
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) silent.push_back(connect_from("127.0.0.1", agent.port()));
    AgentPeer last;  // accepted after them: they are all the agent's now
    ASSERT_TRUE(open_peer(last, agent.port()));
    EXPECT_TRUE(goodbye(last));
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait_exit(), 0);
    const std::string out = agent.output();
    EXPECT_NE(out.find("Stop: 12 connections cut."), std::string::npos) << out;
    EXPECT_EQ(out.find("(error 0)"), std::string::npos) << out;
    EXPECT_EQ(out.find("completed successfully"), std::string::npos) << out;
    EXPECT_EQ(out.find("Connection closed by the peer"), std::string::npos) << out;
    for (int fd : silent) ::close(fd);
}

// After a stop only requests hold the agent: a connection that never says
// hello, opened before the stop or by a refused host every 2 seconds after
// it, is no active connection. The stop's requester is the sole one (ok 1)
// and the agent ends at once, well within the packet time-out.
TEST(AgentStop, ConnectionsWithoutAHelloNeverHoldAStop) {
    AgentProcess agent("AllowedPeer00=127.0.0.1\nRPCCommPacketTimeout=30\n");
    ASSERT_TRUE(agent.start());
    const int before = connect_from("127.0.0.1", agent.port());
    ASSERT_GE(before, 0);
    std::atomic<bool> done{false};
    std::vector<int> refused;
    std::thread opener([&] {
        while (!done) {
            refused.push_back(connect_from("127.0.0.2", agent.port()));
            for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    AgentPeer stopper;
    ASSERT_TRUE(open_peer(stopper, agent.port()));
    ASSERT_TRUE(stopper.request(13, "srv1"));
    auto r = stopper.recv_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, 1);
    const auto t0 = steady::now();
    EXPECT_EQ(agent.wait_exit(10), 0) << agent.output();
    EXPECT_LT(std::chrono::duration<double>(steady::now() - t0).count(), 10);
    done = true;
    opener.join();
    // Closed when the agent exited.
    pollfd p{before, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    ::close(before);
    for (int fd : refused) ::close(fd);
}

// A stop held by a request that never ends (a package script that never
// exits) is ended by the server's second stop request, as by a second signal:
// the second request is answered and the agent exits.
TEST(AgentStop, ASecondStopRequestCutsARequestThatNeverEnds) {
    // (Its output goes nowhere, so that it does not hold the agent's.)
    const PackageBuild package =
        after_script_package("echo $$ > \"$KVE_DRIVE_C/started\"\nexec sleep 600 >/dev/null 2>&1\n");
    ASSERT_EQ(package.status, 0) << package.log;

    AgentProcess agent("RPCCommPacketTimeout=5\n");
    ASSERT_TRUE(agent.start());
    PackageServer server(agent.port());
    ASSERT_TRUE(server.ok());
    std::thread installer([&] { server.install_stream(package.bytes); });
    EXPECT_TRUE(eventually([&] { return !read_file(agent.native("started")).empty(); }));
    AgentPeer first;
    ASSERT_TRUE(open_peer(first, agent.port()));
    EXPECT_TRUE(goodbye(first, 13));
    EXPECT_TRUE(agent.wait_output("a second stop request, a signal or request 13, cuts them."));
    EXPECT_TRUE(agent.running());
    AgentPeer second;
    ASSERT_TRUE(open_peer(second, agent.port()));
    const auto t0 = steady::now();
    EXPECT_TRUE(goodbye(second, 13));
    EXPECT_EQ(agent.wait_exit(10), 0) << agent.output();
    EXPECT_LT(std::chrono::duration<double>(steady::now() - t0).count(), 10);
    EXPECT_TRUE(agent.wait_output("Stop requested again by request 13: the connections still active are cut."));
    installer.join();
    const std::string pid = read_file(agent.native("started"));
    if (!pid.empty()) ::kill(pid_t(std::stoi(pid)), SIGKILL);
}
