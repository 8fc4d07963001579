#include "agent/base/log_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "agent/base/journal_priority.h"
#include "agent/base/log_levels.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

constexpr uint32_t kEventId = 0x40000003;
// The levels whose lines the event log takes.
constexpr int kEventLevels = LOG_EVENT | LOG_ERROR | LOG_FATAL;
// The bounds of the texts held back (see log_sink.h).
constexpr std::size_t kHeldTexts = 500;
constexpr std::size_t kHeldBytes = 64 * 1024;
constexpr std::chrono::steady_clock::duration kHeldAge = std::chrono::minutes(1);

std::mutex g_stdout_mu;  // lines from every sink and from none

// A file the agent may append to: a regular one of its own user, with no
// other name (a hard link planted at the log's name leads to some other file).
bool sole_own_file(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// Why the log's name could not be opened: what the name holds, or the error.
std::string refusal(const std::string& path, uint32_t error) {
    if (auto r = plat::resolve_path(path, plat::RESOLVE_NOFOLLOW); r && r->exists) {
        if (S_ISLNK(r->st.st_mode)) return "its name holds a symbolic link";
        if (!S_ISREG(r->st.st_mode)) return "its name holds something other than a file";
        if (r->st.st_nlink != 1) return "its name holds a file that has other names too";
        if (r->st.st_uid != ::geteuid()) return "its name holds a file of another user";
    }
    std::string why = "error " + std::to_string(error);
    if (const char* text = plat::error_text(error); *text) why.append(" (").append(text).append(")");
    return why;
}

void write_stdout(const std::string& line) {
    std::lock_guard lock(g_stdout_mu);
    // Whatever the program printed itself goes first.
    std::fflush(stdout);
    plat::file_write_all(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

std::string log_time_prefix() {
    // The stamp changes once a second: a thread formats it (the time zone
    // conversion under the C library's lock included) once per second it
    // logs in, not once per line.
    thread_local std::time_t last = -1;
    thread_local std::string prefix;
    const std::time_t now = std::time(nullptr);
    if (now != last || prefix.empty()) {
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[128];
        const std::size_t len = std::strftime(buf, sizeof buf, "%c", &tm);
        prefix.assign(buf, len).append(" : ");
        last = now;
    }
    return prefix;
}

std::unique_ptr<log_sink> log_sink::plain(const std::string& path) {
    std::unique_ptr<log_sink> s(new log_sink);
    if (!path.empty()) {
        plat::remove_file(path);  // a fresh log for every run
        s->path_ = path;
        s->open_file();
    }
    return s;
}

bool log_sink::open_file() {
    constexpr unsigned kAppend = plat::OPEN_WRITE | plat::OPEN_APPEND | plat::OPEN_NOFOLLOW | plat::OPEN_REGULAR;
    // A free name gets a new file that only the agent writes to, whatever the
    // umask; a name taken meanwhile is never followed.
    int fd = plat::file_open(path_, kAppend | plat::OPEN_CREATE | plat::OPEN_EXCLUSIVE, 0644);
    if (fd < 0 && plat::last_error() == plat::ERR_FILE_EXISTS) {
        fd = plat::file_open(path_, kAppend);
        if (fd >= 0 && !sole_own_file(fd)) {
            plat::file_close(fd);
            fd = -1;
            plat::set_last_error(plat::ERR_ACCESS_DENIED);
        }
    }
    if (fd < 0) {
        const std::string why = refusal(path_, plat::last_error());
        if (why != told_) {
            const std::string line = "agent log " + path_ + " not opened: " + why + "; the lines go " +
                                     (fd_ >= 0 ? "on to the file already open" : "to standard output") + "\n";
            (void)plat::file_write_all(STDERR_FILENO, line.data(), line.size());
            told_ = why;
        }
        return false;
    }
    if (fd_ >= 0) plat::file_close(fd_);
    fd_ = fd;
    native_ = plat::native_path(path_).value_or(std::string());
    told_.clear();
    return true;
}

void log_sink::follow_rotation(std::time_t now) {
    if (path_.empty() || now == checked_) return;
    checked_ = now;
    if (fd_ >= 0 && (native_.empty() || plat::native_same_file(fd_, native_))) return;
    // The moved file keeps what it holds; the next line starts the new one.
    // When no new one can be had, the open one (wherever it went) goes on.
    open_file();
}

std::unique_ptr<log_sink> log_sink::service(const char* source, clock_fn now) {
    std::unique_ptr<log_sink> s(new log_sink);
    s->now_ = now ? now : [] { return std::chrono::steady_clock::now(); };
    s->source_ = plat::register_event_source(source);
    s->journal_ = stdout_is_journal();
    return s;
}

log_sink::~log_sink() {
    if (source_) {
        // Texts still held back go out rather than being lost at exit.
        if (!held_.empty()) report_held();
        plat::deregister_event_source(source_);
    }
    if (fd_ >= 0) plat::file_close(fd_);
}

void log_sink::write_default(const std::string& text) { write_stdout(log_time_prefix() + text + "\n"); }

void log_sink::write(int level, const std::string& text) {
    if (!source_) {
        // The clock read costs no system call; the name is looked at only
        // when the second changes.
        follow_rotation(std::time(nullptr));
        const std::string line = log_time_prefix() + text + "\n";
        if (fd_ >= 0) (void)plat::file_write_all(fd_, line.data(), line.size());
        else write_stdout(line);
        return;
    }
    write_stdout(std::string(journal_ ? journal_prefix(level) : "") + text + "\n");
    if (level & kEventLevels) to_event_log(level, text);
    else if (!held_.empty() && now_() - held_since_ >= kHeldAge) report_held();
}

void log_sink::to_event_log(int level, const std::string& text) {
    // A held text waits for the next one that is reported, and they go out
    // together; but a record never takes more than the bounds allow, and held
    // texts wait no longer than the first line after they are a minute old.
    if (!held_.empty() && held_bytes_ + text.size() > kHeldBytes) report_held();
    const auto now = now_();
    if (held_.empty()) held_since_ = now;
    held_.push_back(text);
    held_bytes_ += text.size();
    // (A single text longer than the bound goes out alone, whole.)
    if ((level & LOG_HELD) && held_.size() < kHeldTexts && held_bytes_ < kHeldBytes && now - held_since_ < kHeldAge)
        return;
    report_held();
}

void log_sink::report_held() {
    plat::report_event(source_, plat::EVENTLOG_INFORMATION_TYPE, 0, kEventId, held_);
    held_.clear();
    held_bytes_ = 0;
}
