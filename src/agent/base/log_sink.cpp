#include "agent/base/log_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "agent/base/journal_priority.h"
#include "agent/base/log_levels.h"
#include "platform/eventlog.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

constexpr uint32_t kEventId = 0x40000003;
// The levels whose lines the event log takes.
constexpr int kEventLevels = LOG_EVENT | LOG_ERROR | LOG_FATAL;

std::mutex g_stdout_mu;  // lines from every sink and from none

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
    fd_ = plat::file_open(path_, plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_APPEND, 0666);
    if (fd_ < 0) return false;
    native_ = plat::native_path(path_).value_or(std::string());
    return true;
}

void log_sink::follow_rotation() {
    if (path_.empty() || (fd_ >= 0 && (native_.empty() || plat::native_same_file(fd_, native_)))) return;
    // The moved file keeps what it holds; the next line starts the new one.
    // When no new one can be made, the old one (wherever it went) goes on.
    const int old = fd_;
    if (!open_file()) {
        fd_ = old;
        return;
    }
    if (old >= 0) plat::file_close(old);
}

std::unique_ptr<log_sink> log_sink::service(const char* source) {
    std::unique_ptr<log_sink> s(new log_sink);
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
        const std::string line = log_time_prefix() + text + "\n";
        follow_rotation();
        if (fd_ >= 0) (void)plat::file_write_all(fd_, line.data(), line.size());
        else write_stdout(line);
        return;
    }
    write_stdout(std::string(journal_ ? journal_prefix(level) : "") + text + "\n");
    // A held text waits for the next one that is reported, and they go out
    // together.
    if ((level & kEventLevels) == 0) return;
    held_.push_back(text);
    if (level & LOG_HELD) return;
    report_held();
}

void log_sink::report_held() {
    plat::report_event(source_, plat::EVENTLOG_INFORMATION_TYPE, 0, kEventId, held_);
    held_.clear();
}
