/*
 * Runs a program as a child with its stdin, stdout and stderr on pipes and an environment built
 * from this process's one plus changes. One poll loop feeds input and collects both outputs until
 * the child closes them or the time-out kills it. The exit status is then read from waitpid.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

extern char** environ;

namespace kvetest {

std::string program_path(std::string_view name) {
    // A name with a '/' is taken as a path as it stands.
    if (name.find('/') != std::string_view::npos) return std::string(name);
    return std::string(KVE_BIN_DIR) + "/" + std::string(name);
}

namespace {

std::vector<std::string> child_environment(const EnvChanges& env) {
    std::map<std::string, std::string> vars;
    // The map orders names and lets a later change replace or erase an inherited value; a nullopt
    // value removes the variable.
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        size_t eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [name, value] : env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

struct Pipe {
    int fd[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of the child; it gets only the dup2 copies on 0, 1 and 2.
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

}  // namespace

ToolResult run_program(const std::string& program, const std::vector<std::string>& args,
                       const EnvChanges& env, std::string_view input, int timeout_s) {
    ToolResult r;
    std::string path = program_path(program);
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and every signal at its default, whatever the test
    // process masks or ignores.
    sigset_t none, dfl;
    sigemptyset(&none);
    sigfillset(&dfl);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return r;
    // The parent closes the child's ends so that reads see end of file once the child's copies are
    // closed.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    // Non-blocking, so a child that does not read its input cannot stall the loop.
    fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    size_t sent = 0;
    // With no input, stdin is closed at once and the child reads end of file.
    if (input.empty()) in.close_end(1);
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // Closed ends are -1, and poll skips negative descriptors.
        pollfd p[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        // Waiting at most a second at a time keeps the deadline checked.
        int n = poll(p, 3, int(left > 1000 ? 1000 : left));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t got = read(p[i].fd, buf, sizeof buf);
            if (got > 0) (i == 0 ? r.out : r.err).append(buf, size_t(got));
            else if (got == 0 || errno != EINTR) (i == 0 ? out : err).close_end(0);
        }
        if (p[2].fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in.fd[1], input.data() + sent, input.size() - sent);
            if (put > 0) sent += size_t(put);
            if (put < 0 && errno != EAGAIN && errno != EINTR) in.close_end(1);
            if (sent == input.size()) in.close_end(1);
        }
    }
    // Still open here only when the loop ended before all input was written, as on a time-out.
    in.close_end(1);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
    return r;
}

}  // namespace kvetest
