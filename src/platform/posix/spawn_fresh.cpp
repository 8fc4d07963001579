#include "platform/posix/spawn_fresh.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor_limit.h"

namespace plat::detail {

namespace {

// Everything the child does, prepared before it exists: made by vfork, it
// shares this process's memory until it runs its program, so it makes only
// async-signal-safe calls and writes nothing of ours.
struct ChildPlan {
    char* const* argv;
    char* const* envp;
    std::vector<const char*> programs;  // where the program is looked for, in order
    bool own_session;
    int out_fd;
    bool set_limit;
    struct rlimit limit;
    int report_fd;  // the child writes why it could not run its program here
};

// Where execvp would look for name: name itself when it names a folder,
// else each folder of the environment's PATH ("/bin:/usr/bin" without one;
// an empty entry is the current folder).
std::vector<std::string> program_paths(const char* name, char* const envp[]) {
    if (std::strchr(name, '/')) return {name};
    std::string_view path = "/bin:/usr/bin";
    for (char* const* e = envp; *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            path = *e + 5;
            break;
        }
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string_view dir = path.substr(start, end - start);
        out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + name);
        if (end == path.size()) break;
        start = end + 1;
    }
    return out;
}

[[noreturn]] void fail(const ChildPlan& p, int error) {
    while (::write(p.report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& p) {
    // No handler of ours may run here (it would run on memory the two
    // share), and a fresh program starts with every disposition at its
    // default; the mask, all blocked until now, is cleared last.
    default_signal_dispositions();
    if (p.own_session) ::setsid();
    if (p.out_fd == STDOUT_FILENO) {
        if (::fcntl(STDOUT_FILENO, F_SETFD, 0) < 0) fail(p, errno);
    } else if (p.out_fd >= 0 && ::dup2(p.out_fd, STDOUT_FILENO) < 0) {
        fail(p, errno);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) fail(p, errno);
    if (null != STDIN_FILENO) {
        if (::dup2(null, STDIN_FILENO) < 0) fail(p, errno);
        ::close(null);
    }
    // Nothing of ours but 0 to 2 (and the report, closed by the exec).
    if (p.report_fd > 3) ::close_range(3, unsigned(p.report_fd) - 1, 0);
    ::close_range(unsigned(p.report_fd) + 1, ~0u, 0);
    if (p.set_limit && ::setrlimit(RLIMIT_NOFILE, &p.limit) != 0) fail(p, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As execvp: a folder where the program is missing, or cannot be
    // reached, sends the search on; one where it may not be run is told of
    // when no other has it.
    bool denied = false;
    int error = ENOENT;
    for (const char* program : p.programs) {
        ::execve(program, p.argv, p.envp);
        error = errno;
        if (error == EACCES) denied = true;
        else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT)
            fail(p, error);
    }
    fail(p, denied ? EACCES : error);
}

}  // namespace

void default_signal_dispositions() {
    // The kernel's own call: the C library's sigaction refuses the signals
    // it keeps for its threads.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}

int spawn_fresh(pid_t& pid, char* const argv[], char* const envp[], bool own_session, int out_fd) {
    const std::vector<std::string> paths = program_paths(argv[0], envp);
    ChildPlan plan{argv, envp, {}, own_session, out_fd, false, {}, -1};
    for (const std::string& path : paths) plan.programs.push_back(path.c_str());
    if (auto limit = child_descriptor_limit()) {
        plan.set_limit = true;
        plan.limit = *limit;
    }
    // The child's word on why its program did not run; closed by a
    // successful exec, so an empty read means it runs.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    // Above the standard descriptors, which the child sets.
    for (int& end : report)
        if (end < 3) {
            const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
            const int e = errno;
            ::close(end);
            end = moved;
            if (moved < 0) {
                for (int other : report)
                    if (other >= 0) ::close(other);
                return e;
            }
        }
    plan.report_fd = report[1];

    // Every signal blocked until the child has put its dispositions back.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = ::vfork();
    if (child == 0) run_child(plan);
    const int made = child < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (made != 0) {
        ::close(report[0]);
        return made;
    }
    int error = 0;
    ssize_t n;
    do n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == ssize_t(sizeof error) && error != 0) {
        int status;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    pid = child;
    return 0;
}

}  // namespace plat::detail
