#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>

#include "platform/descriptor_limit.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/shutdown.h"
#include "test_env.h"

using kvetest::ScopedEnv;
using kvetest::TempDrive;
using Words = std::vector<std::string>;

namespace {

TEST(SplitCommandLine, RuntimeRules) {
    struct {
        const char* line;
        Words words;
    } cases[] = {
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {"  prog", {"prog"}},
        {"\"c:\\my dir\\p.exe\" x", {"c:\\my dir\\p.exe", "x"}},
        {"\"c:\\a b\"c d", {"c:\\a b", "c", "d"}},
        {"c:\\dir\\prog a\\b", {"c:\\dir\\prog", "a\\b"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\\"b", {"p", "a\"b"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"\" x", {"p", "", "x"}},
        {"p \"open", {"p", "open"}},
        {"", {}},
    };
    for (auto& c : cases) EXPECT_EQ(plat::split_command_line(c.line), c.words) << c.line;
}

TEST(CommandArgv, MapsPathsAndPicksTheScriptShell) {
    TempDrive d('D');
    kvetest::write_file(d.native("Tools/Run.CMD"), "exit 0\n");
    kvetest::write_file(d.native("My Dir/job.sh"), "exit 0\n");
    ScopedEnv shell("KVE_SCRIPT_SHELL", "sh -e");

    EXPECT_EQ(plat::command_argv("d:\\tools\\run.cmd a \"b c\""),
              (Words{"sh", "-e", d.native("Tools/Run.CMD"), "a", "b c"}));
    // Unquoted blanks in the program path: the shortest prefix naming a file.
    EXPECT_EQ(plat::command_argv("d:\\my dir\\job.sh x y"), (Words{"sh", "-e", d.native("My Dir/job.sh"), "x", "y"}));
    EXPECT_EQ(plat::command_argv("\"d:\\my dir\\job.sh\" x"), (Words{"sh", "-e", d.native("My Dir/job.sh"), "x"}));
    EXPECT_EQ(plat::command_argv("env A=1"), (Words{"env", "A=1"}));  // bare names go through PATH
    kvetest::write_file(d.native("bin/volroom"), "");
    EXPECT_EQ(plat::command_argv("d:\\BIN\\volroom.EXE -s"), (Words{d.native("bin/volroom"), "-s"}));

    ScopedEnv unset("KVE_SCRIPT_SHELL", nullptr);
    EXPECT_EQ(plat::command_argv("d:/tools/run.cmd")[0], "/bin/sh");
}

TEST(Spawn, ExitCodesSignalsAndFailures) {
    struct {
        const char* line;
        int result;
    } cases[] = {
        {"sh -c \"exit 0\"", 0},
        {"sh -c \"exit 7\"", 7},
        {"sh -c \"kill -9 $$\"", 128 + 9},
        {"sh -c \"kill -TERM $$\"", 128 + 15},
    };
    for (auto& c : cases) {
        pid_t pid = plat::spawn_process(c.line);
        ASSERT_GT(pid, 0) << c.line;
        EXPECT_EQ(plat::wait_process(pid), c.result) << c.line;
    }
    TempDrive d('D');
    EXPECT_EQ(plat::spawn_process("d:\\missing.exe"), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::spawn_process("no-such-program-anywhere"), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::spawn_process("   "), -1);
    // A file that may not be run, found by its path or on PATH.
    kvetest::write_file(d.native("tools/plain.bin"), "data\n");
    ::chmod(d.native("tools/plain.bin").c_str(), 0644);
    EXPECT_EQ(plat::spawn_process("d:\\tools\\plain.bin"), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    ScopedEnv path("PATH", (d.native("tools") + ":/usr/bin:/bin").c_str());
    EXPECT_EQ(plat::spawn_argv({"plain.bin"}), -1);
    EXPECT_EQ(plat::last_error(), plat::ERR_ACCESS_DENIED);
    const pid_t found = plat::spawn_argv({"true"});  // the search goes on past a folder without it
    ASSERT_GT(found, 0);
    EXPECT_EQ(plat::wait_process(found), 0);
}

Words read_lines(const std::string& path) {
    std::istringstream in(kvetest::read_file(path));
    Words out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Spawn, ChildGetsNullInputOwnSessionAndNoInheritedDescriptor) {
    // Descriptors the child must not see: a plain file and a listening
    // socket, both without close-on-exec, at numbers well above 3 (which ls
    // takes for the folder it lists).
    auto move_to = [](int fd, int to) {
        int r = ::dup2(fd, to);
        ::close(fd);
        return r;
    };
    int file_fd = move_to(::open("/dev/zero", O_RDONLY), 40);
    int sock = move_to(::socket(AF_INET, SOCK_STREAM, 0), 41);
    ASSERT_EQ(file_fd, 40);
    ASSERT_EQ(sock, 41);
    ASSERT_EQ(::listen(sock, 1), 0);

    TempDrive d('D');
    std::string out = d.native("fds.txt");
    pid_t pid = plat::spawn_process("sh -c \"exec ls /proc/self/fd > " + out + "\"");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(plat::wait_process(pid), 0);
    std::set<std::string> fds;
    for (auto& l : read_lines(out)) fds.insert(l);
    // 0 to 2, and ls's own handle on the folder it lists.
    EXPECT_LE(fds.size(), 4u);
    EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2"));
    EXPECT_FALSE(fds.count(std::to_string(file_fd)));
    EXPECT_FALSE(fds.count(std::to_string(sock)));

    std::string in = d.native("stdin.txt");
    pid = plat::spawn_process("sh -c \"readlink /proc/self/fd/0 > " + in + "; cat /proc/self/stat >> " + in + "\"");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(plat::wait_process(pid), 0);
    Words lines = read_lines(in);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "/dev/null");
    // /proc/<pid>/stat: pid (comm) state ppid pgrp session ...; cat's session
    // is the shell's, and the shell leads it.
    std::istringstream stat(lines[1].substr(lines[1].rfind(')') + 2));
    std::string state;
    long ppid, pgrp, session;
    stat >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, pid);
    EXPECT_NE(session, long(::getsid(0)));
    ::close(file_fd);
    ::close(sock);
}

// The soft descriptor limit the process started with, and a fresh signal
// state, reach every program it starts however it starts them, after the
// process raised its own limit and while the starting thread blocks and
// ignores signals.
TEST(Spawn, ChildrenGetTheDescriptorLimitTheProcessStartedWithAndAFreshSignalState) {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= 1000) GTEST_SKIP() << "hard limit " << old.rlim_max;
    const rlimit low{1000, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    plat::raise_descriptor_limit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, old.rlim_max == RLIM_INFINITY ? now.rlim_cur : old.rlim_max);
    EXPECT_GT(now.rlim_cur, 1000u);
    EXPECT_GT(plat::descriptor_limit(), 1000u);

    sigset_t blocked, was;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &was), 0);
    auto ignored = std::signal(SIGUSR2, SIG_IGN);
    // Signal 32, one the C library keeps for its threads and refuses to set,
    // ignored as well (GNU make leaves it so for the programs it runs): only
    // the kernel's own call sets it.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    } ignore{SIG_IGN, 0, nullptr, 0}, was32{};
    ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, &ignore, &was32, sizeof ignore.mask), 0);

    TempDrive d('D');
    // The shell writes its soft limit and its blocked and ignored signals.
    auto report = [](const std::string& out) {
        return "ulimit -Sn > " + out + "; grep -E '^Sig(Blk|Ign)' /proc/self/status >> " + out;
    };
    struct Way {
        const char* name;
        std::function<bool(const std::string& script)> start;
    };
    const Way ways[] = {
        {"spawn_argv", [](const std::string& script) {
             const pid_t pid = plat::spawn_argv({"/bin/sh", "-c", script});
             return pid > 0 && plat::wait_process(pid) == 0;
         }},
        {"spawn_argv_reading", [](const std::string& script) {
             int fd = -1;
             const pid_t pid = plat::spawn_argv_reading({"/bin/sh", "-c", script + "; echo done"}, fd);
             if (pid <= 0) return false;
             char buf[16] = {};
             const bool read = ::read(fd, buf, sizeof buf) == 5 && std::string(buf) == "done\n";
             ::close(fd);
             return plat::wait_process(pid) == 0 && read;
         }},
        {"shut-down now", [](const std::string& script) {
             ScopedEnv command("KVE_SHUTDOWN_COMMAND", ("/bin/sh -c \"" + script + "\"").c_str());
             return plat::initiate_system_shutdown("", 0, false);
         }},
        {"delayed shut-down", [](const std::string& script) {
             ScopedEnv command("KVE_SHUTDOWN_COMMAND", ("/bin/sh -c \"" + script + "\"").c_str());
             return plat::initiate_system_shutdown("", 1, false);
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string out = d.native(std::to_string(&way - ways) + ".txt");
        ASSERT_TRUE(way.start(report(out)));
        // The delayed one writes a second later, from a waiter nobody waits for.
        ASSERT_TRUE(kvetest::eventually([&] { return read_lines(out).size() == 3; }));
        const Words lines = read_lines(out);
        EXPECT_EQ(lines[0], "1000");
        EXPECT_EQ(lines[1], "SigBlk:\t0000000000000000");
        EXPECT_EQ(lines[2], "SigIgn:\t0000000000000000");
    }
    ::syscall(SYS_rt_sigaction, 32, &was32, nullptr, sizeof was32.mask);
    std::signal(SIGUSR2, ignored);
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST(Spawn, DetachedChildIsReaped) {
    for (int i = 0; i < 3; ++i) {
        pid_t pid = plat::spawn_process("sh -c \"exit 3\"");
        ASSERT_GT(pid, 0);
        plat::detach_process(pid);
    }
    ASSERT_TRUE(plat::wait_detached(60000));
    // No child of this process is left, neither running nor a zombie.
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
