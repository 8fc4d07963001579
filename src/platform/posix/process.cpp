#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/posix/spawn_fresh.h"

extern char** environ;

namespace plat {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The first word: quoted up to the next quote, else up to the first blank or
// control character; backslashes are taken as they are. Returns the position
// just after it.
std::size_t parse_program_word(std::string_view s, std::size_t p, std::string& out) {
    if (p < s.size() && s[p] == '"') {
        ++p;
        while (p < s.size() && s[p] != '"') out += s[p++];
        if (p < s.size()) ++p;
        return p;
    }
    while (p < s.size() && static_cast<unsigned char>(s[p]) > ' ') out += s[p++];
    return p;
}

void parse_arguments(std::string_view s, std::size_t p, std::vector<std::string>& words) {
    bool inquote = false;
    for (;;) {
        while (p < s.size() && is_blank(s[p])) ++p;
        if (p >= s.size()) break;
        std::string arg;
        for (;;) {
            bool copy = true;
            std::size_t slashes = 0;
            while (p < s.size() && s[p] == '\\') {
                ++p;
                ++slashes;
            }
            if (p < s.size() && s[p] == '"') {
                if (slashes % 2 == 0) {
                    if (inquote && p + 1 < s.size() && s[p + 1] == '"') {
                        ++p;  // "" inside quotes: one literal quote
                    } else {
                        copy = false;
                        inquote = !inquote;
                    }
                }
                slashes /= 2;
            }
            arg.append(slashes, '\\');
            if (p >= s.size() || (!inquote && is_blank(s[p]))) break;
            if (copy) arg += s[p];
            ++p;
        }
        words.push_back(std::move(arg));
    }
}

bool has_script_extension(std::string_view word) {
    auto dot = word.rfind('.');
    if (dot == std::string_view::npos || word.find_first_of("\\/", dot) != std::string_view::npos) return false;
    std::string ext(word.substr(dot));
    return strcasecmp(ext.c_str(), ".cmd") == 0 || strcasecmp(ext.c_str(), ".bat") == 0 ||
           strcasecmp(ext.c_str(), ".sh") == 0;
}

bool names_path(std::string_view word) {
    return word.find_first_of("\\/") != std::string_view::npos || (word.size() >= 2 && word[1] == ':');
}

bool is_regular_file(const std::string& native) {
    struct stat st;
    return ::stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Native form of the program word: a path is mapped; a bare name is looked
// for in the current directory first, as NT does (here the current drive's
// root: the process's own working directory is never used), and else left
// to PATH.
// A program named "x.exe" that exists here as "x" (the system's own programs
// carry no extension on this platform) is run as "x".
std::optional<std::string> resolve_program(const std::string& word) {
    if (names_path(word)) {
        auto native = native_target(word);
        if (native && !is_regular_file(*native) && native->size() > 4) {
            std::string ext = native->substr(native->size() - 4);
            if (strcasecmp(ext.c_str(), ".exe") == 0 || strcasecmp(ext.c_str(), ".com") == 0) {
                auto bare = native_target(word.substr(0, word.size() - 4));
                if (bare && is_regular_file(*bare)) return bare;
            }
        }
        return native;
    }
    if (auto here = native_target(word); here && is_regular_file(*here)) return here;
    return word;
}

// Reaper of processes nobody waits for. Never destroyed, so that a reaper
// thread still running at exit never touches a dead object.
struct Reaper {
    std::mutex mutex;
    std::condition_variable done;
    long outstanding = 0;
};
Reaper& reaper() {
    static Reaper* r = new Reaper;
    return *r;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view command_line) {
    std::vector<std::string> words;
    std::size_t p = 0;
    while (p < command_line.size() && is_blank(command_line[p])) ++p;
    if (p >= command_line.size()) return words;
    std::string program;
    p = parse_program_word(command_line, p, program);
    words.push_back(std::move(program));
    parse_arguments(command_line, p, words);
    return words;
}

std::vector<std::string> command_argv(std::string_view command_line) {
    std::size_t start = 0;
    while (start < command_line.size() && is_blank(command_line[start])) ++start;
    std::vector<std::string> words = split_command_line(command_line);
    if (words.empty() || words[0].empty()) {
        set_last_error(ERR_FILE_NOT_FOUND);
        return {};
    }
    std::optional<std::string> program = resolve_program(words[0]);
    if (command_line[start] != '"' && names_path(words[0]) && !(program && is_regular_file(*program))) {
        // An unquoted path with blanks: take the shortest prefix ending at a
        // blank that names a file, and split only what follows it.
        for (std::size_t end = start + 1; end <= command_line.size(); ++end) {
            if (end < command_line.size() && command_line[end] == '"') break;
            if (end < command_line.size() && !is_blank(command_line[end])) continue;
            std::string prefix(command_line.substr(start, end - start));
            auto candidate = native_target(prefix);
            if (candidate && is_regular_file(*candidate)) {
                std::vector<std::string> rest{prefix};
                parse_arguments(command_line, end, rest);
                words = std::move(rest);
                program = candidate;
                break;
            }
        }
    }
    if (!program) return {};

    std::vector<std::string> argv;
    if (has_script_extension(words[0])) {
        auto shell = env_get("KVE_SCRIPT_SHELL");
        std::vector<std::string> shell_words;
        if (shell) shell_words = split_command_line(*shell);
        if (shell_words.empty()) shell_words = {"/bin/sh"};
        argv = std::move(shell_words);
    }
    argv.push_back(*program);
    for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(std::move(words[i]));
    return argv;
}

pid_t spawn_process(std::string_view command_line) {
    std::vector<std::string> args = command_argv(command_line);
    if (args.empty()) return -1;
    return spawn_argv(args);
}

namespace {

pid_t spawn_words(const std::vector<std::string>& words, bool own_session, int out_fd) {
    if (words.empty()) {
        set_last_error(ERR_FILE_NOT_FOUND);
        return -1;
    }
    std::vector<std::string> args = words;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A copy of the environment: another thread may set a variable meanwhile.
    std::vector<std::string> env = env_snapshot();
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = detail::spawn_fresh(pid, argv.data(), envp.data(), own_session, out_fd); rc != 0) {
        set_last_error(win32_from_errno(rc));
        return -1;
    }
    return pid;
}

}  // namespace

pid_t spawn_argv(const std::vector<std::string>& words) { return spawn_words(words, true, -1); }

pid_t spawn_argv_reading(const std::vector<std::string>& words, int& read_fd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        set_last_error_from_errno();
        return -1;
    }
    const pid_t pid = spawn_words(words, false, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    read_fd = fds[0];
    return pid;
}

int wait_process(pid_t pid) {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        set_last_error_from_errno();
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int wait_process_timed(pid_t pid, int timeout_ms) {
    // A process descriptor becomes readable when the process ends, so the
    // wait blocks in poll rather than polling waitpid.
    int pfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd < 0) return wait_process(pid);  // no process descriptors: wait without a bound
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pfd, POLLIN, 0};
        int r = ::poll(&p, 1, int(std::max<long long>(0, left.count())));
        if (r > 0) break;
        if (r == 0) {
            ::close(pfd);
            set_last_error(258);  // WAIT_TIMEOUT
            return WAIT_PROCESS_TIMEOUT;
        }
        if (errno != EINTR) break;  // fall back to the plain wait below
    }
    ::close(pfd);
    return wait_process(pid);
}

void detach_process(pid_t pid) {
    Reaper& r = reaper();
    {
        std::lock_guard lock(r.mutex);
        ++r.outstanding;
    }
    auto collect = [pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        Reaper& rr = reaper();
        std::lock_guard lock(rr.mutex);
        --rr.outstanding;
        rr.done.notify_all();
    };
    try {
        std::thread(collect).detach();
    } catch (const std::system_error&) {
        collect();  // no thread to spare: collect it here rather than leave a zombie
    }
}

bool wait_detached(int timeout_ms) {
    Reaper& r = reaper();
    std::unique_lock lock(r.mutex);
    return r.done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return r.outstanding == 0; });
}

}  // namespace plat
