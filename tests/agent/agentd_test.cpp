// agentd started as systemd starts it: the status datagrams, the controls
// that arrive as signals, the stop that leaves the lock files, and the ways
// it fails to start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent_support.h"
#include "service_support.h"
#include "test_env.h"
#include "tool_runner.h"

using namespace kvetest;

namespace {

namespace fs = std::filesystem;

class Service : public ::testing::Test {
protected:
    NotifySocket notify;
    AgentProcess agent;
    std::string events = make_temp_dir("events-") + "/events.txt";

    void SetUp() override {
        as_service(agent, notify);
        agent.set_env("KVE_EVENTLOG_FILE", events);
    }
    // Starts the service and reads its start-up reports.
    void start_running() {
        ASSERT_TRUE(agent.start());
        EXPECT_EQ(notify.next(), kStartPending1);
        EXPECT_EQ(notify.next(), kStartPending2);
        EXPECT_EQ(notify.next(), kRunning);
    }
    void send(int sig) { ASSERT_EQ(::kill(agent.pid(), sig), 0); }
    bool lock_held(const std::string& flag) { return fs::exists(agent.native("TEMP/" + flag + ".QVA")); }
    // A peer whose hello was answered.
    void open_peer(AgentPeer& p) {
        ASSERT_TRUE(p.connect(agent.port()));
        auto h = p.hello();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->ok(), 1);
    }
    void expect_served(AgentPeer& p) {
        ASSERT_TRUE(p.request(21));
        request_record a;
        ASSERT_TRUE(p.recv_request(a));
        EXPECT_EQ(a.code(), 21);
    }
};

TEST_F(Service, PauseContinueAndStopLeavingTheLocks) {
    start_running();
    AgentPeer open;
    open_peer(open);

    send(SIGUSR1);
    EXPECT_EQ(notify.next(), kPaused);
    // A new peer is held unanswered, and costs nothing while it waits; the
    // open connection is still served.
    AgentPeer waiting;
    ASSERT_TRUE(waiting.connect(agent.port()));
    request_record hello;
    hello.clear(MSG_HELLO);
    hello.set_ok(1);
    hello.set_name("late");
    hello.set_send_block(2048);
    hello.set_recv_block(2048);
    ASSERT_TRUE(waiting.send_request(hello));
    const long cpu_before = agent.cpu_ticks();
    request_record answer;
    EXPECT_FALSE(waiting.recv_request(answer, 2));
    EXPECT_LE(agent.cpu_ticks() - cpu_before, 25);
    expect_served(open);

    // Interrogate and a second pause report the state as it is.
    send(SIGHUP);
    EXPECT_EQ(notify.next(), kPaused);
    send(SIGUSR1);
    EXPECT_EQ(notify.next(), kPaused);
    send(SIGUSR2);
    EXPECT_EQ(notify.next(), kRunning);
    ASSERT_TRUE(waiting.recv_request(answer));
    EXPECT_EQ(answer.ok(), 1);
    send(SIGHUP);
    EXPECT_EQ(notify.next(), kRunning);

    // A stop ends the process without the agent's exit path.
    send(SIGTERM);
    EXPECT_EQ(notify.next(), kStopPending);
    EXPECT_EQ(notify.next(), kStopped);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_TRUE(lock_held("AGENT"));
    EXPECT_TRUE(lock_held("CONNECT"));

    // The next start finds the connection lock and recovers (the flag files
    // are taken just after the port listens).
    start_running();
    EXPECT_TRUE(eventually([&] { return lock_held("RECOVER") && !lock_held("CONNECT"); }));
    send(SIGTERM);
    EXPECT_EQ(notify.next(), kStopPending);
    EXPECT_EQ(notify.next(), kStopped);
    EXPECT_EQ(agent.wait_exit(), 0);
}

// When the agent ends on its own the service ends with it.
TEST_F(Service, StopRequestEndsTheService) {
    start_running();
    AgentPeer p;
    open_peer(p);
    ASSERT_TRUE(p.request(13));
    EXPECT_EQ(notify.next(), kStopped);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_FALSE(lock_held("AGENT"));
}

// READY=1 means the agent can serve: its port already listens when systemd
// hears it.
TEST_F(Service, ReadyOnlyOnceThePortListens) {
    ASSERT_TRUE(agent.start(false));
    EXPECT_EQ(notify.next(), kStartPending1);
    EXPECT_EQ(notify.next(), kStartPending2);
    EXPECT_EQ(notify.next(), kRunning);
    const int fd = connect_from("127.0.0.1", agent.port());
    EXPECT_GE(fd, 0) << "READY=1 before the port listened";
    AgentPeer p;
    if (fd >= 0) p.adopt(fd);
    auto hello = p.hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->ok(), 1);
    EXPECT_TRUE(agent.wait_output("Listening on Port: " + std::to_string(agent.port()) + "\n"));
    send(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
}

// A start that fails never says READY=1: systemd sees the start fail. The
// port is said to listen only when it does.
TEST_F(Service, StartUpFailureMarksTheServiceFailed) {
    const int port = free_loopback_port();
    // A listening socket of the test's own holds the port.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(uint16_t(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"catalogues missing", {"-p", std::to_string(free_loopback_port()), "-n", "C:\\no-catalogues"}},
        {"port taken", {"-p", std::to_string(port)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(agent.start_raw(c.args));
        EXPECT_EQ(notify.next(), kStartPending1);
        EXPECT_EQ(notify.next(), kStartPending2);
        EXPECT_EQ(notify.next(), kStopped + " (exit code 1066)");
        EXPECT_EQ(agent.wait_exit(), 1);
        EXPECT_EQ(agent.output().find("Listening on Port"), std::string::npos) << agent.output();
    }
    ::close(holder);
}

TEST_F(Service, NotifySocketWithNothingBehindIt) {
    agent.set_env("NOTIFY_SOCKET", make_temp_dir("no-notify-") + "/none.sock");
    ASSERT_TRUE(agent.start(false));
    EXPECT_EQ(agent.wait_exit(), 1);
    const std::string e = read_file(events);
    EXPECT_NE(e.find("\tKVE Agent error: 2\n\tSetServiceStatus\n"), std::string::npos) << e;
}

TEST_F(Service, OutsideTheServiceManager) {
    agent.set_env("NOTIFY_SOCKET", std::nullopt);
    agent.set_env("INVOCATION_ID", std::nullopt);
    agent.set_env("KVE_SERVICE", std::nullopt);
    ASSERT_TRUE(agent.start(false));
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_EQ(read_file(events),
              "KVE Agent|type=1|category=0|event=0x00000000|strings=2\n"
              "\tKVE Agent error: 1063\n\tStartServiceCtrlDispatcher failed.\n");
    // The person at the prompt is told, on standard error alone.
    EXPECT_EQ(agent.output(), agentd_program() +
                                  ": runs only as the service kve-agent under systemd (or with KVE_SERVICE=1); "
                                  "agentrun runs the agent in a console with the same options\n");
    const ToolResult r = run_program(agentd_program(), {"-p", std::to_string(free_loopback_port())},
                                     {{"NOTIFY_SOCKET", std::nullopt},
                                      {"INVOCATION_ID", std::nullopt},
                                      {"KVE_SERVICE", std::nullopt},
                                      {"KVE_EVENTLOG_FILE", events}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("runs only as the service kve-agent under systemd"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("agentrun runs the agent in a console"), std::string::npos) << r.err;

    // KVE_SERVICE=1 alone makes it a service (with nobody to notify).
    agent.set_env("KVE_SERVICE", "1");
    ASSERT_TRUE(agent.start());
    AgentPeer p;
    open_peer(p);
    send(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_FALSE(notify.next(1).has_value());
}

// The journal stamps the service's lines: they carry no time of their own.
// Programs it starts get a fresh signal state, not its blocked controls.
TEST_F(Service, LogLinesAndChildSignals) {
    write_file(agent.native("sig.sh"), "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$KVE_DRIVE_C/sig.txt\"\n");
    start_running();
    EXPECT_TRUE(agent.output().starts_with("KVE Agent for Windows NT")) << agent.output();
    EXPECT_NE(agent.output().find("\nAgent starting\n"), std::string::npos);

    AgentPeer p;
    open_peer(p);
    ASSERT_TRUE(p.run("C:\\sig.sh", "sig.sh"));
    auto reply = p.recv_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ok, 1);
    // Nothing blocked, and no standard signal ignored (the C library's own
    // signals above 31 are its business).
    const std::string sig = read_file(agent.native("sig.txt"));
    ASSERT_TRUE(sig.starts_with("SigBlk:\t")) << sig;
    EXPECT_EQ(std::stoull(sig.substr(8, 16), nullptr, 16), 0u) << sig;
    const auto ign = sig.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << sig;
    EXPECT_EQ(std::stoull(sig.substr(ign + 8, 16), nullptr, 16) & 0x7FFFFFFFu, 0u) << sig;
    send(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
}

}  // namespace
