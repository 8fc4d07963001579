// Shut-downs that carry a message and may be delayed. A delayed one must not
// keep its caller waiting (the tool that asked ends at once), nor die with
// it: the waiter is started by a double fork in a session of its own, with
// /dev/null for its standard streams, so nobody waits on its output and it
// is never left a zombie.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "platform/descriptor_limit.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/posix/spawn_fresh.h"
#include "platform/shutdown.h"

namespace plat {

namespace {

constexpr uint32_t kGeneralFailure = 31;  // the command ran and refused
constexpr std::string_view kMessageVar = "KVE_SHUTDOWN_MESSAGE";

std::vector<std::string> environment_with_message(std::string_view message) {
    std::vector<std::string> env;
    for (auto& entry : env_snapshot()) {
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (name.size() == kMessageVar.size() &&
            strncasecmp(name.data(), kMessageVar.data(), kMessageVar.size()) == 0)
            continue;
        env.push_back(std::move(entry));
    }
    if (!message.empty()) env.push_back(std::string(kMessageVar) + "=" + std::string(message));
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The file a command word runs: a word with '/' as it stands, else the first
// executable file of that name on PATH. Empty with the last error set.
std::string find_program(const std::string& word) {
    auto usable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    if (word.find('/') != std::string::npos) {
        if (!usable(word)) {
            set_last_error(ERR_FILE_NOT_FOUND);
            return {};
        }
        if (::access(word.c_str(), X_OK) != 0) {
            set_last_error(ERR_ACCESS_DENIED);
            return {};
        }
        return word;
    }
    std::string path = env_get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + word;
        if (usable(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    set_last_error(ERR_FILE_NOT_FOUND);
    return {};
}

bool run_and_wait(std::vector<std::string>& words, std::vector<std::string>& env) {
    std::vector<char*> argv = pointers(words), envp = pointers(env);
    pid_t pid = -1;
    if (int rc = detail::spawn_fresh(pid, argv.data(), envp.data(), false); rc != 0) {
        set_last_error(win32_from_errno(rc));
        return false;
    }
    int status = wait_process(pid);
    if (status != 0) {
        if (status > 0) set_last_error(kGeneralFailure);
        return false;
    }
    return true;
}

// Only async-signal-safe calls between fork and exec: everything the waiter
// needs is prepared before the fork.
[[noreturn]] void waiter(const char* program, char* const argv[], char* const envp[], uint32_t delay_seconds,
                         const std::optional<struct rlimit>& limit) {
    if (::fork() != 0) _exit(0);  // the middle process ends; the waiter is nobody's child
    if (limit) ::setrlimit(RLIMIT_NOFILE, &*limit);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    }
    ::close_range(3, ~0u, 0);
    detail::default_signal_dispositions();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct timespec left {time_t(delay_seconds), 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ::execve(program, argv, envp);
    _exit(127);
}

bool start_waiter(std::vector<std::string>& words, std::vector<std::string>& env, uint32_t delay_seconds) {
    std::string program = find_program(words[0]);
    if (program.empty()) return false;
    std::vector<char*> argv = pointers(words), envp = pointers(env);
    const std::optional<struct rlimit> limit = child_descriptor_limit();
    pid_t middle = ::fork();
    if (middle < 0) {
        set_last_error_from_errno();
        return false;
    }
    if (middle == 0) {
        ::setsid();
        waiter(program.c_str(), argv.data(), envp.data(), delay_seconds, limit);
    }
    int status = wait_process(middle);
    if (status != 0) {
        set_last_error(ERR_NOT_ENOUGH_MEMORY);  // the waiter could not be forked
        return false;
    }
    return true;
}

}  // namespace

bool initiate_system_shutdown(std::string_view message, uint32_t delay_seconds, bool reboot) {
    std::vector<std::string> words = shutdown_command(reboot);
    if (words.empty()) {  // a command that is set but empty refuses every shut-down
        set_last_error(ERR_ACCESS_DENIED);
        return false;
    }
    std::vector<std::string> env = environment_with_message(message);
    return delay_seconds == 0 ? run_and_wait(words, env) : start_waiter(words, env, delay_seconds);
}

}  // namespace plat
