#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace kvetest {

namespace {

constexpr int kStartSeconds = 30;
constexpr int kStopSeconds = 10;
// The descriptor Xvfb writes its display number to.
constexpr int kDisplayFd = 3;

// Waits for a child to end, at most `seconds`; true when it was reaped.
bool reap(pid_t pid, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 20);  // bounded wait for the child's exit
    }
}

}  // namespace

Xvfb::Xvfb() {
    if (const char* d = std::getenv("DISPLAY")) {
        had_display_ = true;
        old_display_ = d;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::string fd_text = std::to_string(kDisplayFd);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, p[1], kDisplayFd);
    // Its own process group, so that nothing sent to the test's group reaches it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid_, "Xvfb", &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(p[0]);
        return;
    }
    // The number arrives as decimal digits and a line end once it listens.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (number.empty() || number.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{p[0], POLLIN, 0};
        if (::poll(&pfd, 1, int(left.count())) <= 0) continue;
        char buf[32];
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, size_t(n));
    }
    ::close(p[0]);
    if (number.empty() || number.back() != '\n') {
        stop(SIGKILL);
        return;
    }
    number.pop_back();
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

void Xvfb::stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    if (!reap(pid_, kStopSeconds)) {
        ::kill(pid_, SIGKILL);
        reap(pid_, kStopSeconds);
    }
    pid_ = -1;
}

void Xvfb::kill_now() {
    stop(SIGKILL);
    // A killed server leaves its lock and socket behind; they were ours.
    if (!display_.empty()) {
        std::string n = display_.substr(1);
        ::unlink(("/tmp/.X" + n + "-lock").c_str());
        ::unlink(("/tmp/.X11-unix/X" + n).c_str());
    }
}

Xvfb::~Xvfb() {
    stop(SIGTERM);
    if (had_display_) setenv("DISPLAY", old_display_.c_str(), 1);
    else unsetenv("DISPLAY");
}

}  // namespace kvetest
