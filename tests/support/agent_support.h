// Test support for the agent: the real agentrun started on a free loopback
// port with its own drive root and configuration, and a peer that speaks the
// agent protocol (or raw bytes) from the test side.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/wire/message.h"
#include "raw_wire.h"

struct connection_record;

namespace kvetest {

// A TCP port that was free a moment ago on every address, as the agent
// listens (one free on 127.0.0.1 alone may still be held on another address
// by a connection's time-wait).
int free_loopback_port();

// A socket connected to 127.0.0.1:port from the local address source (for
// example 127.0.0.2, another loopback address); -1 when it failed.
int connect_from(const char* source, int port);

// The ok of the agent's hello answer to a peer connecting from source (as
// connect_from); nullopt when the connection or the hello failed.
std::optional<int32_t> hello_ok_from(const char* source, int port);

// Makes a close of the connection fd reset it: a test that opens connections
// by the thousand leaves no time-wait behind to hold ports later tests take.
void reset_at_close(int fd);

// A host that keeps count connections to the agent open without a word, from
// source (as connect_from), and opens a new one for each that the agent
// closes, until it is destroyed.
class SilentHost {
public:
    SilentHost(const char* source, int port, int count);
    ~SilentHost();
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;

private:
    std::string source_;
    int port_;
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::thread renewer_;
};

// The agent's own connecting side run in this process (its agent_state made,
// tcp_port the agent's): a greeted connection to the agent on the loopback
// address, ready to send a request; nullptr when it failed.
connection_record* connect_agent_code();

// True when a child may have files of its own bound over system files
// (AgentProcess::bind_file): root, and mount namespaces; otherwise why says
// why not, for the test to skip.
bool can_bind_files(std::string& why);

// True when a child may run as the user uid:gid (AgentProcess::set_user):
// root, and the folders above the scratch folder open to that user, so that
// the test can open its own folders to it; otherwise why says why not, for
// the test to skip.
bool can_run_as(uid_t uid, gid_t gid, std::string& why);

// The built agent programs.
std::string agentrun_program();
std::string agentd_program();

class AgentProcess {
public:
    // config: lines of the [TCPIPAGENT] section of kveagent.cfg (may be "").
    explicit AgentProcess(std::string config = "", std::vector<std::string> args = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Extra text for kveagent.cfg outside the section (before start()).
    void add_cfg_text(std::string_view text) { extra_cfg_ += text; }
    // The program to run instead of agentrun (before start()).
    void set_program(std::string path) { program_ = std::move(path); }
    // Sets (or with nullopt removes) a variable of the agent's environment,
    // which is otherwise the test's own (before start()).
    void set_env(const std::string& name, std::optional<std::string> value);
    // Sends the agent's output to /dev/null instead of keeping it (before
    // start()): for benchmarks, where reading it would cost the measuring
    // side. output() and wait_output() then see nothing.
    void discard_output() { discard_output_ = true; }
    // The agent's working directory (before start()); by default the test's.
    // A path without a drive that a peer sends is looked up there.
    void set_working_dir(std::string native) { working_dir_ = std::move(native); }
    // The agent's soft descriptor limit at start (before start()), set in
    // the child before it runs the agent; by default the test's own.
    void set_descriptor_limit(unsigned long soft) { descriptor_limit_ = soft; }
    // Runs the agent as this user and group (before start(); the test must be
    // root, see can_run_as, and the drive and the scratch folder reachable by
    // them). The program runs from a copy in a folder of the test's own that
    // every user may enter, with the libraries it loads from its own folder:
    // the build's folder may lie where only its owner goes (root's home).
    void set_user(uid_t uid, gid_t gid) { user_ = std::make_pair(uid, gid); }
    // The agent sees the file source at the native path target (/etc/hosts,
    // /etc/resolv.conf), in a mount namespace of its own (before start();
    // see can_bind_files). Written in place later, source is seen anew.
    void bind_file(std::string source, std::string target) { binds_.emplace_back(std::move(source), std::move(target)); }
    // kveagent.cfg is written from the configuration given only where its
    // name holds nothing, so that a later start finds it as the last run
    // left it, and a test may put something of its own there.
    void keep_config() { keep_config_ = true; }
    // Starts agentrun with "-p <port>" and the arguments; with wait_listen,
    // returns once the port listens (false when the agent ended first). A
    // second start, once the first run has ended, reuses the drive.
    bool start(bool wait_listen = true);
    // Starts with exactly these arguments and no port (option tests).
    bool start_raw(const std::vector<std::string>& args);

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Native root of drive C: for this agent.
    const std::string& drive_c() const { return drive_c_; }
    std::string native(std::string_view rel) const { return drive_c_ + "/" + std::string(rel); }

    // Everything the agent wrote to standard output and error so far.
    std::string output() const;
    // Waits until the output holds text (count times).
    bool wait_output(std::string_view text, int seconds = 30, int count = 1);
    // Waits for the agent to end; its exit code, or nullopt at the bound.
    std::optional<int> wait_exit(int seconds = 30);
    bool running();
    // Ends the agent (SIGKILL) when it still runs.
    void kill();
    // CPU time (user + system) of the agent so far, in clock ticks.
    long cpu_ticks() const;
    // The clock ticks the agent spends during a measuring interval of ms
    // milliseconds (an interval, not a synchronisation).
    long cpu_ticks_over(int ms) const;

private:
    bool spawn(const std::vector<std::string>& args);
    // The program as the agent's user runs it: program_, or its copy.
    std::optional<std::string> program_for_user();
    void forget_run();
    bool listening() const;
    void reader(int fd);

    std::string config_;
    std::string extra_cfg_;
    std::vector<std::string> args_;
    std::string program_;
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
    std::string working_dir_;
    std::optional<unsigned long> descriptor_limit_;
    std::optional<std::pair<uid_t, gid_t>> user_;
    std::string copied_from_;  // the program copied for the user, and where to
    std::string copy_;
    std::vector<std::pair<std::string, std::string>> binds_;
    bool keep_config_ = false;
    bool discard_output_ = false;
    std::string drive_c_;
    int port_ = 0;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> exit_code_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_;
    bool out_closed_ = false;
};

// The test side of an agent connection. Every wait is bounded.
class AgentPeer {
public:
    AgentPeer() = default;
    ~AgentPeer();
    AgentPeer(const AgentPeer&) = delete;
    AgentPeer& operator=(const AgentPeer&) = delete;

    bool connect(int port);
    // Takes over a connected socket (the accepting side of a test server).
    void adopt(int fd);
    void close();
    int fd() const { return fd_; }

    bool send_raw(std::span<const uint8_t> bytes);
    // Sends one encoded message (the codec's wire bytes).
    bool send_msg(std::span<const uint8_t> wire) { return send_raw(wire); }
    bool send_request(const request_record& r);
    // Receives one message into buf: its header (length stays the total) and
    // its body, which lies in buf.
    std::optional<message_in> recv_msg(std::vector<uint8_t>& buf, int seconds = 30);
    bool recv_request(request_record& r, int seconds = 30);
    std::optional<msg_header> recv_reply(int seconds = 30);

    // Sends a hello (ok 1, name) and returns the answer.
    std::optional<request_record> hello(std::string_view name = "srv1", int32_t send_block = 2048,
                                        int32_t recv_block = 2048);
    // Sends a bare request with the code; the answer is read by the caller.
    bool request(int32_t code, std::string_view name = "");
    // Sends request 23: run program (a drive path) under name, with the
    // options text ("TIMED=1", ...) when one is given.
    bool run(std::string_view program, std::string_view name, std::string_view options = {});
    // True when the agent closes the connection within the bound.
    bool wait_closed(int seconds = 30);

private:
    bool read_exact(uint8_t* p, std::size_t n, int seconds);
    int fd_ = -1;
};

}  // namespace kvetest
