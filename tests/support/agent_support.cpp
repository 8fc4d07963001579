/*
 * Runs the built agent for tests and talks to it from the test side. AgentProcess writes the
 * configuration and message catalogues into a private drive-C folder, builds the environment and
 * argument vector, and launches the child with posix_spawn, or with fork when a descriptor limit,
 * another user or bind mounts must be set before execve. A reader thread appends the child's
 * output under mutex_ and signals cv_, which start and wait_output wait on. start picks a port,
 * spawns, and polls listening(), which matches listening sockets in /proc to the child's
 * descriptors, and retries on a new port when the agent ended first. AgentPeer wraps one socket,
 * with every read bounded by a deadline, and the free functions probe privileges in forked
 * children or open loopback connections from chosen source addresses.
 */
#include "agent_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/conn/connect.h"
#include "test_env.h"

extern char** environ;

namespace kvetest {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline, clamped at zero: a deadline already passed makes poll
// return at once, where a negative timeout would wait without end.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

}  // namespace

int free_loopback_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Binding port 0 on every address lets the kernel pick a free port, which getsockname reads
    // back; the socket is closed before the return, so the port is only free as of that moment.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(s);
    return ntohs(sa.sin_port);
}

bool can_bind_files(std::string& why) {
    if (::geteuid() != 0) {
        why = "binding files needs root";
        return false;
    }
    // The probe runs in a child, so the namespace and the bind mount never touch the test process;
    // making "/" recursively private keeps the bind of /etc/hosts onto itself from reaching the
    // parent's namespace.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        ::mount("/etc/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) == 0
                    ? 0
                    : 1);
    int status = 0;
    // A failed fork, a failed wait, death by a signal or any nonzero exit all count as no.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "no mount namespace of its own for a child";
        return false;
    }
    return true;
}

bool can_run_as(uid_t uid, gid_t gid, std::string& why) {
    if (::geteuid() != 0) {
        why = "running a program as another user needs root";
        return false;
    }
    // The scratch folder is the test's own to open; the folders above it are
    // not (TMPDIR may lie in a home that only its owner enters).
    const std::string above = std::filesystem::path(scratch_dir()).parent_path().string();
    // The child drops its supplementary groups, then the group, then the user, since once setuid
    // succeeds it can no longer change its group; it then checks search permission on the folder
    // above the scratch folder.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
                        ::access(above.c_str(), X_OK) == 0
                    ? 0
                    : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "user " + std::to_string(uid) + " cannot enter " + above +
              ", the folder that holds the test's scratch folder (TMPDIR, else /tmp)";
        return false;
    }
    return true;
}

std::string agentrun_program() { return KVE_AGENTRUN_PATH; }
std::string agentd_program() { return KVE_AGENTD_PATH; }

connection_record* connect_agent_code() {
    connect_limit limit;
    connection_record* c = sock_connect_redirect("127.0.0.1", limit, LOG_WARNING);
    // A fresh connection has no request of the peer's to answer.
    if (c) c->wire.replied = 1;
    return c;
}

int connect_from(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // sin_port stays 0, so bind fixes only the source address and lets the kernel choose the port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void reset_at_close(int fd) {
    // Linger on with a zero timeout makes the later close send a reset instead of a normal close.
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

SilentHost::SilentHost(const char* source, int port, int count) : source_(source), port_(port) {
    for (int i = 0; i < count; ++i) fds_.push_back(connect_from(source, port));
    // The thread polls with a 100 ms bound so that it sees done_ soon after the destructor sets
    // it. Any event on a slot, data or hang-up, makes it reset and close that connection and open
    // a new one from the same source.
    renewer_ = std::thread([this] {
        while (!done_) {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < p.size(); ++i)
                if (p[i].revents) {
                    reset_at_close(fds_[i]);
                    ::close(fds_[i]);
                    fds_[i] = connect_from(source_.c_str(), port_);
                }
        }
    });
}

// done_ is set first so the thread leaves its loop within one poll, and it is joined before the
// descriptors are closed so that it no longer reads or replaces fds_.
SilentHost::~SilentHost() {
    done_ = true;
    renewer_.join();
    for (int fd : fds_) {
        reset_at_close(fd);
        ::close(fd);
    }
}

// The descriptor is adopted by the peer, whose destructor closes it on each return path.
std::optional<int32_t> hello_ok_from(const char* source, int port) {
    const int fd = connect_from(source, port);
    if (fd < 0) return std::nullopt;
    AgentPeer p;
    p.adopt(fd);
    auto a = p.hello();
    if (!a) return std::nullopt;
    return a->ok();
}

// ---- AgentProcess ------------------------------------------------------------

AgentProcess::AgentProcess(std::string config, std::vector<std::string> args)
    : config_(std::move(config)), args_(std::move(args)), program_(KVE_AGENTRUN_PATH) {
    // The drive folder is made once per object, and later runs reuse it.
    drive_c_ = make_temp_dir("agent-c-");
}

std::optional<std::string> AgentProcess::program_for_user() {
    if (!user_) return program_;
    // The copy is made once for each program_ path; after set_program names another path, a new
    // copy is made.
    if (copied_from_ == program_) return copy_;
    // Every user enters the folder and reads and runs what it holds. The
    // shared objects beside the program go with it: it loads libraries by
    // name from its own folder first (the progress bar's).
    namespace fs = std::filesystem;
    // Read, write and run for the owner; read and run for group and others.
    constexpr auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
    const fs::path from(program_);
    const fs::path dir = make_temp_dir("programs-");
    std::error_code ec;
    fs::permissions(dir, open_to_all, ec);
    std::vector<fs::path> files{from};
    for (const auto& e : fs::directory_iterator(from.parent_path(), ec))
        if (e.path().extension() == ".so" && e.is_regular_file(ec)) files.push_back(e.path());
    if (ec) return std::nullopt;
    for (const auto& f : files) {
        const fs::path to = dir / f.filename();
        if (!fs::copy_file(f, to, fs::copy_options::overwrite_existing, ec)) return std::nullopt;
        fs::permissions(to, open_to_all, ec);
        if (ec) return std::nullopt;
    }
    copied_from_ = program_;
    copy_ = (dir / from.filename()).string();
    return copy_;
}

void AgentProcess::set_env(const std::string& name, std::optional<std::string> value) {
    env_changes_.emplace_back(name, std::move(value));
}

AgentProcess::~AgentProcess() {
    kill();
    if (reader_.joinable()) reader_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool AgentProcess::start(bool wait_listen) {
    // The port was free a moment ago; under load another process may take it
    // before the agent binds. The agent then ends at start-up, and a new port
    // is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt takes a new port, and "-p port" comes before the caller's arguments.
        port_ = free_loopback_port();
        std::vector<std::string> args{"-p", std::to_string(port_)};
        args.insert(args.end(), args_.begin(), args_.end());
        if (!spawn(args)) return false;
        if (!wait_listen) return true;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        // The lock guards only out_ and out_closed_; it is released while listening() reads /proc.
        std::unique_lock lk(mutex_);
        for (;;) {
            lk.unlock();
            bool up = listening();
            lk.lock();
            if (up) return true;
            // Waiting stops when the output pipe has closed, when output is discarded and the
            // process is gone, or at the 30-second deadline.
            if (out_closed_ || (discard_output_ && !running()) || Clock::now() >= deadline) break;
            // The agent logs once it listens; wake on its next output line.
            std::size_t seen = out_.size();
            // Wakes early when output grows or closes; otherwise it checks again every 200 ms,
            // since listening is read from /proc and not from the output.
            cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return out_.size() != seen || out_closed_; });
        }
        bool ended = out_closed_ || (discard_output_ && !running());
        lk.unlock();
        // An agent that still runs but does not listen by the deadline is a failure, not a lost
        // port race, so it is not retried.
        if (!ended || attempt == 4) return false;  // the last run's output stays for the caller
        forget_run();
    }
    return false;
}

bool AgentProcess::start_raw(const std::vector<std::string>& args) { return spawn(args); }

// wait_exit reaps the child and joins the reader before out_ is cleared, so that no late output of
// the old run lands in the new one.
void AgentProcess::forget_run() {
    wait_exit(30);
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    exit_code_.reset();
    std::lock_guard lk(mutex_);
    out_closed_ = false;
    out_.clear();
}

bool AgentProcess::spawn(const std::vector<std::string>& args) {
    // A new run on the same drive after an earlier one ended (its lock files
    // and configuration stay).
    if (pid_ > 0) forget_run();
    const std::string cfg = drive_c_ + "/etc/kveagent.cfg";
    std::error_code none;
    // symlink_status makes a dangling link count as existing, so a link a test placed is kept.
    if (!keep_config_ || !std::filesystem::exists(std::filesystem::symlink_status(cfg, none)))
        write_file(cfg, extra_cfg_ + "[TCPIPAGENT]\n" + config_);
    // The message catalogues are built beside the program; the agent finds
    // them in c:\etc.
    std::filesystem::path bin = std::filesystem::path(KVE_AGENTRUN_PATH).parent_path();
    // The catalogues are taken from beside the built agentrun, even when set_program names another
    // program.
    for (const char* cat : {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"})
        if (std::filesystem::exists(bin / cat))
            std::filesystem::copy_file(bin / cat, drive_c_ + "/etc/" + cat,
                                       std::filesystem::copy_options::overwrite_existing);

    // The test's environment with the agent's own drive C:, no TEMP, and the
    // changes asked for (the last change of a name wins).
    std::map<std::string, std::optional<std::string>> changes{{"KVE_DRIVE_C", drive_c_}, {"TEMP", std::nullopt}};
    for (const auto& [name, value] : env_changes_) changes[name] = value;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        // The name is the text before the first '='; the test's variables that have a change are
        // dropped here and added back below with their new values.
        if (!changes.contains(std::string(v.substr(0, v.find('='))))) env.emplace_back(v);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    // argv and envp point into env and argv_s, which stay alive until the spawn is done.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    const auto program = program_for_user();
    if (!program) return false;
    std::vector<std::string> argv_s{*program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    int p[2] = {-1, -1};
    // The pipe exists only when output is kept. O_CLOEXEC keeps both ends out of other children;
    // the copy that dup2 makes onto descriptors 1 and 2 does not carry the flag, so it survives
    // the exec.
    if (!discard_output_ && pipe2(p, O_CLOEXEC) != 0) return false;
    int rc = 0;
    if (descriptor_limit_ || user_ || !binds_.empty()) {
        // posix_spawn sets no limit, user or mount: the child does, before its
        // exec, with async-signal-safe calls only (everything else is made
        // before).
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The soft limit is capped at the hard one, since setrlimit refuses a soft limit above the
        // hard limit.
        if (descriptor_limit_) limit.rlim_cur = std::min<rlim_t>(*descriptor_limit_, limit.rlim_max);
        const char* dir = working_dir_.empty() ? nullptr : working_dir_.c_str();
        const int out = p[1];
        // The message is built before the fork, because the child may make only async-signal-safe
        // calls and must not allocate.
        const std::string no_exec = "agent_support: the child cannot run " + *program + "\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            // In the child, standard input reads /dev/null, and output and error go to the pipe or
            // to /dev/null.
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            const int to = out >= 0 ? out : null;
            // Exit 127 marks a failed redirection, directory change, limit or exec, and 126 a
            // failed namespace, mount or user change; wait_exit reports either code.
            if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(to, 1) < 0 || ::dup2(to, 2) < 0 ||
                (dir && ::chdir(dir) != 0) || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(127);
            if (!binds_.empty() && (::unshare(CLONE_NEWNS) != 0 ||
                                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
                ::_exit(126);
            for (const auto& [source, target] : binds_)
                if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(126);
            if (user_ && (::setgroups(0, nullptr) != 0 || ::setgid(user_->second) != 0 || ::setuid(user_->first) != 0))
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            // execve returns only on failure.
            [[maybe_unused]] const auto said = ::write(2, no_exec.data(), no_exec.size());
            ::_exit(127);
        }
        rc = pid_ < 0 ? errno : 0;
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The same redirections as the fork path: input from /dev/null, output and error to the
        // pipe, or both to /dev/null.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (discard_output_) {
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        } else {
            posix_spawn_file_actions_adddup2(&fa, p[1], 1);
            posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        }
        if (!working_dir_.empty()) posix_spawn_file_actions_addchdir_np(&fa, working_dir_.c_str());
        rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
    }
    // The parent closes its write end so that the reader sees end of file once the child and
    // anything it started close theirs.
    if (p[1] >= 0) ::close(p[1]);
    if (rc != 0) {
        if (p[0] >= 0) ::close(p[0]);
        pid_ = -1;
        return false;
    }
    // The pidfd becomes readable when the process ends; running() and wait_exit poll it.
    pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
    // The reader thread owns the read end and closes it.
    if (p[0] >= 0) reader_ = std::thread(&AgentProcess::reader, this, p[0]);
    return true;
}

void AgentProcess::reader(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Interrupted reads are retried; end of file or any other error marks the output closed.
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lk(mutex_);
        if (n <= 0) {
            out_closed_ = true;
            cv_.notify_all();
            break;
        }
        out_.append(buf, std::size_t(n));
        cv_.notify_all();
    }
    ::close(fd);
}

bool AgentProcess::listening() const {
    // A listening socket on our port that this agent holds (another process
    // may listen on the same number after a lost race for it).
    std::ifstream in("/proc/thread-self/net/tcp");  // the network this thread is in
    std::string line;
    char want[16];
    // /proc/net/tcp writes local addresses as hexadecimal IP:port, so port 8080 is looked for as
    // ":1F90".
    std::snprintf(want, sizeof want, ":%04X", unsigned(port_));
    std::vector<std::string> inodes;
    while (std::getline(in, line)) {
        std::istringstream is(line);
        std::string sl, local, remote, st, skip, inode;
        is >> sl >> local >> remote >> st;
        for (int i = 0; i < 5; ++i) is >> skip;  // queues, timer, retransmits, uid, timeout
        is >> inode;
        // State 0A is a listening socket; the inode is stored in the form that the child's
        // descriptor links take.
        if (st == "0A" && local.size() > 5 && local.ends_with(want)) inodes.push_back("socket:[" + inode + "]");
    }
    if (inodes.empty() || pid_ <= 0) return false;
    std::error_code ec;
    // Each socket descriptor under /proc/<pid>/fd links to "socket:[inode]"; a match proves that
    // this child holds the listener.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (ec) continue;
        for (const auto& want_inode : inodes)
            if (target.string() == want_inode) return true;
    }
    return false;
}

std::string AgentProcess::output() const {
    std::lock_guard lk(mutex_);
    return out_;
}

bool AgentProcess::wait_output(std::string_view text, int seconds, int count) {
    auto has = [&] {
        int n = 0;
        // The search restarts one byte after each match, so overlapping matches count: "aa" occurs
        // twice in "aaa".
        for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1))
            if (++n >= count) return true;
        return false;
    };
    std::unique_lock lk(mutex_);
    // has() is checked again after the wait, so output that closed without the text gives false.
    return cv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return has() || out_closed_; }) && has();
}

std::optional<int> AgentProcess::wait_exit(int seconds) {
    if (exit_code_) return exit_code_;
    if (pid_ < 0) return std::nullopt;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        // The poll bounds the wait; the waitpid that follows finds an ended child.
        if (::poll(&p, 1, seconds * 1000) <= 0) return std::nullopt;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    // Death by a signal is reported as 128 plus its number: SIGKILL gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (reader_.joinable()) reader_.join();
    return exit_code_;
}

bool AgentProcess::running() {
    if (exit_code_ || pid_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    // A zero timeout only checks: no readable pidfd means the process still runs.
    return ::poll(&p, 1, 0) == 0;
}

void AgentProcess::kill() {
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGKILL);
        wait_exit(30);
    }
}

long AgentProcess::cpu_ticks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' ends the command name, which may itself hold spaces or parentheses.
    auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping ") " makes the first field read the state, field 3. A stat file that cannot be read
    // has no ')' and gives -1.
    std::istringstream is(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the name: state is 3; utime 14 and stime 15.
    for (int i = 3; i <= 15 && is >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

long AgentProcess::cpu_ticks_over(int ms) const {
    const long before = cpu_ticks();
    ::poll(nullptr, 0, ms);
    return cpu_ticks() - before;
}

// ---- AgentPeer ---------------------------------------------------------------

AgentPeer::~AgentPeer() { close(); }

bool AgentPeer::connect(int port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close();
        return false;
    }
    return true;
}

void AgentPeer::adopt(int fd) {
    close();
    fd_ = fd;
}

void AgentPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool AgentPeer::send_raw(std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial
        // sends continue from where they stopped.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

bool AgentPeer::send_request(const request_record& r) {
    std::array<uint8_t, REQUEST_BUFFER_SIZE> image{};
    return send_msg(request_encode(r, image));
}

bool AgentPeer::read_exact(uint8_t* p, std::size_t n, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::size_t got = 0;
    while (got < n) {
        pollfd pf{fd_, POLLIN, 0};
        // Each poll gets only the time left, so partial reads together stay within the bound.
        int r = ::poll(&pf, 1, remaining_ms(deadline));
        if (r <= 0) return false;
        ssize_t k = ::recv(fd_, p + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += std::size_t(k);
    }
    return true;
}

std::optional<message_in> AgentPeer::recv_msg(std::vector<uint8_t>& buf, int seconds) {
    buf.assign(MSG_HEADER_SIZE, 0);
    if (!read_exact(buf.data(), MSG_HEADER_SIZE, seconds)) return std::nullopt;
    message_in m;
    msg_header_decode(buf, m.header);
    // The length counts the header too; lengths below 20 or above 1 MiB are refused before buf is
    // resized.
    if (m.header.length < 20 || m.header.length > (1 << 20)) return std::nullopt;
    buf.resize(std::size_t(m.header.length));
    if (!read_exact(buf.data() + MSG_HEADER_SIZE, buf.size() - MSG_HEADER_SIZE, seconds)) return std::nullopt;
    // The body is a view into buf and is valid only while buf is unchanged.
    m.body = std::span<const uint8_t>(buf).subspan(MSG_HEADER_SIZE);
    m.wire_length = m.header.length;
    return m;
}

bool AgentPeer::recv_request(request_record& r, int seconds) {
    std::vector<uint8_t> buf;
    auto m = recv_msg(buf, seconds);
    // A message longer than the request buffer is refused before it is decoded.
    if (!m || buf.size() > REQUEST_BUFFER_SIZE) return false;
    request_decode(*m, r);
    return true;
}

std::optional<msg_header> AgentPeer::recv_reply(int seconds) {
    std::vector<uint8_t> buf;
    auto m = recv_msg(buf, seconds);
    if (!m) return std::nullopt;
    return m->header;
}

std::optional<request_record> AgentPeer::hello(std::string_view name, int32_t send_block, int32_t recv_block) {
    request_record r;
    r.clear(MSG_HELLO);
    r.set_ok(1);
    r.set_name(name);
    r.set_send_block(send_block);
    r.set_recv_block(recv_block);
    if (!send_request(r)) return std::nullopt;
    request_record a;
    if (!recv_request(a)) return std::nullopt;
    return a;
}

bool AgentPeer::request(int32_t code, std::string_view name) {
    request_record r;
    r.clear(code);
    r.set_name(name);
    return send_request(r);
}

bool AgentPeer::run(std::string_view program, std::string_view name, std::string_view options) {
    request_record r;
    r.clear(23);
    r.set_path(program);
    r.set_name(name);
    if (!options.empty()) r.set_path2(options);
    return send_request(r);
}

bool AgentPeer::wait_closed(int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    uint8_t buf[256];
    for (;;) {
        pollfd pf{fd_, POLLIN, 0};
        int r = ::poll(&pf, 1, remaining_ms(deadline));
        if (r <= 0) return false;
        ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
        // A read of 0 is an orderly close, and a reset also counts as closed; data the agent sends
        // before closing is read and discarded.
        if (k == 0) return true;
        if (k < 0 && errno != EINTR) return errno == ECONNRESET;
    }
}

}  // namespace kvetest
