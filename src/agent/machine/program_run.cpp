#include "agent/machine/program_run.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "agent/base/failure_level.h"
#include "agent/base/log.h"
#include "agent/base/state.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "toollib/toollib.h"

namespace {

constexpr int MSG_RUN = 907;
constexpr int MSG_RUN_FAILED = 563;
constexpr int RESTART_CODE = 0xFE00;
// Enough for the word and the number a tool writes; the rest is ignored.
constexpr std::size_t ERROR_FILE_READ_LIMIT = 4096;

// The error-code file has one name for the whole machine: a run that waits
// and the reading of its file are one step, never interleaved with another.
// The claim on it outlives the run when a program is left running past its
// time limit: it is given back only once that program has been reaped, so
// that it can never write its code into a later run's file. (Never destroyed:
// a reaper may still hold it while the process exits.)
class code_file_claim {
public:
    // Waits for the claim until deadline (none: without a bound); false at it.
    bool take(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        auto free = [this] { return !held_; };
        if (deadline) {
            if (!cv_.wait_until(lock, *deadline, free)) return false;
        } else {
            cv_.wait(lock, free);
        }
        held_ = true;
        return true;
    }
    void give_back() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
};

code_file_claim& run_claim() {
    static code_file_claim* claim = new code_file_claim;
    return *claim;
}

// Holds the claim for one run; a program left running takes it over.
class claim_holder {
public:
    explicit claim_holder(bool held) : held_(held) {}
    ~claim_holder() {
        if (held_) run_claim().give_back();
    }
    bool held() const { return held_; }
    // The program pid keeps the claim until it is reaped.
    void hand_to(pid_t pid) {
        held_ = false;
        auto reap = [pid] {
            plat::wait_process(pid);
            run_claim().give_back();
        };
        try {
            std::thread(reap).detach();
        } catch (const std::system_error&) {
            reap();  // no thread to spare: wait here rather than give the claim back early
        }
    }

private:
    bool held_;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "ErrorCode <n>": the first blank-delimited word, compared without case,
// then a decimal number (none leaves 0). A number beyond 32 bits saturates,
// so that a failure can never wrap to success.
int parse_error_code(std::string_view text) {
    std::size_t p = 0;
    while (p < text.size() && is_space(text[p])) ++p;
    std::size_t start = p;
    while (p < text.size() && !is_space(text[p])) ++p;
    if (!plat::ascii_iequal(text.substr(start, p - start), "ErrorCode")) return 0;
    while (p < text.size() && is_space(text[p])) ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    long long value = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p)
        value = std::min<long long>(value * 10 + (text[p] - '0'), 1LL << 32);
    if (negative) value = -value;
    return int(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Removes a file the configuration tools left; one that was made read-only is
// made writable first.
void remove_code_file(const std::string& path) {
    if (plat::remove_file(path) != 0 && plat::last_error() == plat::ERR_ACCESS_DENIED) {
        plat::set_writable(path, true);
        plat::remove_file(path);
    }
}

std::string code_file_path(const std::string& temp) { return temp + "\\" + "error.qva"; }

// After a run that exited with 0: the code the last tool left, or 0.
int consume_error_code(const std::optional<std::string>& temp) {
    const std::string path = temp ? code_file_path(*temp) : std::string("error.qva");
    log_note("Checking for the following file:");
    log_note(path);
    int fd = temp ? plat::file_open(path, plat::OPEN_READ) : -1;
    if (fd < 0) {
        log_note("Unable to locate file .. Assuming script was successfull");
        return 0;
    }
    log_note("Found .. got code returned by script ..");
    std::string text(ERROR_FILE_READ_LIMIT, '\0');
    std::size_t got = 0;
    for (;;) {
        long n = plat::file_read(fd, text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += std::size_t(n);
        if (got == text.size()) break;
    }
    text.resize(got);
    plat::file_close(fd);
    remove_code_file(path);

    int code = parse_error_code(text);
    if (code == RESTART_CODE) {
        code = 0;
        if (agent_state* as = agent_state_get()) {
            as->set(AS_SHUTDOWN | AS_REBOOT);
            as->set(AS_STOP);
        }
    }
    return code;
}

// A program the peer named that is not there, or a command line too long,
// is a warning; a start that this machine could not make is an error.
int start_failed() {
    const uint32_t e = plat::last_error();
    log_error(int(e), MSG_RUN_FAILED, file_failure_level_win32(e));
    return -1;
}

// Starts the command line and waits for it (timeout_ms < 0: without a bound)
// under the claim on the error-code file. A program still running at the
// bound is left running and keeps the claim until it is reaped: -1, last
// error 258.
int run_and_collect(claim_holder& claim, const std::string& line, int timeout_ms) {
    auto temp = tool_temp_dir();
    // A file left by an earlier program must not pass for this one's result.
    if (temp) remove_code_file(code_file_path(*temp));
    pid_t pid = plat::spawn_process(line);
    if (pid < 0) return start_failed();
    int result = timeout_ms < 0 ? plat::wait_process(pid) : plat::wait_process_timed(pid, timeout_ms);
    if (result == plat::WAIT_PROCESS_TIMEOUT) {
        claim.hand_to(pid);
        log_warning("Program still running at its time limit; left running: " + line);
        plat::set_last_error(258);
        return -1;
    }
    if (result < 0) return start_failed();
    if (result != 0) return result;
    return consume_error_code(temp);
}

}  // namespace

namespace {

// The command line of a run, logged before it starts; nullopt (last error
// 206) when it is too long to be started.
std::optional<std::string> announced_line(const char* program, const char* extra, const char* const* argv) {
    auto line = mp_command_line(program, extra, argv);
    if (!line) {
        plat::set_last_error(plat::ERR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    agent_log(LOG_EVENT, MSG_RUN, *line);
    return line;
}

}  // namespace

char* mp_native_path(char* text) {
    if (text)
        for (char* p = text; *p; ++p)
            if (*p == '/') *p = '\\';
    return text;
}

std::string& mp_native_path(std::string& text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

std::optional<std::string> mp_command_line(const char* program, const char* extra, const char* const* argv) {
    std::string line = program ? program : "";
    mp_native_path(line);  // on a copy: the caller's text stays as it was
    const bool replace_vector = extra && extra[0] == '@';
    if (argv && argv[0] && argv[1] && !replace_vector) {
        for (int i = 1; i < 100 && argv[i]; ++i) {
            std::size_t len = std::strlen(argv[i]);
            if (line.size() + 1 + len > MP_MAX_COMMAND_LINE) return std::nullopt;
            line += ' ';
            line.append(argv[i], len);
        }
    }
    if (extra) {
        const char* rest = replace_vector ? extra + 1 : extra;
        if (*rest) {
            std::size_t len = std::strlen(rest);
            if (line.size() + 1 + len > MP_MAX_COMMAND_LINE) return std::nullopt;
            line += ' ';
            line.append(rest, len);
        }
    }
    if (line.size() > MP_MAX_COMMAND_LINE) return std::nullopt;
    return line;
}

int mp_run_program(const char* program, const char* extra, const char* const* argv, int async) {
    auto line = announced_line(program, extra, argv);
    if (!line) return start_failed();

    if (async > 0) {
        // Nobody waits for it, so its error-code file is nobody's to read.
        pid_t pid = plat::spawn_process(*line);
        if (pid < 0) return start_failed();
        plat::detach_process(pid);
        return 0;
    }

    claim_holder claim(run_claim().take(std::nullopt));
    return run_and_collect(claim, *line, -1);
}

int mp_run_program_timed(const char* program, const char* extra, const char* const* argv, int seconds) {
    auto line = announced_line(program, extra, argv);
    if (!line) return start_failed();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 0));
    claim_holder claim(run_claim().take(deadline));
    if (!claim.held()) {
        plat::set_last_error(258);  // WAIT_TIMEOUT: another run still holds the error-code file
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return run_and_collect(claim, *line, int(std::max<long long>(0, left.count())));
}
