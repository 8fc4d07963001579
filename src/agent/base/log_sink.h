// Where the agent's log lines go between log_open and log_close: in the
// plain build the log file the options name (made afresh for every run and
// held open for appending; moved or removed while the agent runs, as log
// rotation does, a new one is made under the name) or standard output; in the service build
// standard output without the time (the journal that takes it stamps each
// line, and reads its priority from a prefix) and, for the levels that go
// there, the event log.
//
// The event log takes a line's text with the texts held back before it
// (LOG_HELD), in one record. Held texts go out by themselves, as one record,
// once 500 of them or 64 KiB of their text are gathered, and with the first
// line logged once the oldest has waited a minute: a flood of held lines
// with no other between them (a refused host's, for days) neither grows
// without bound nor makes a record of megabytes, and none is lost.
//
// The agent runs as root and its log may lie in a folder where others make
// names: the log is only ever a regular file of the agent's own user with no
// other name, opened without following a link at its name, or a new one made
// where the name is free. When the name holds anything else after a rotation,
// the lines go on to the file already open, and standard error says why once.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace plat {
struct EventSource;
}

// The date and time ("%c") followed by " : ", the head of every log line.
std::string log_time_prefix();

class log_sink {
public:
    // The clock the held texts' age is read from.
    using clock_fn = std::chrono::steady_clock::time_point (*)();

    // path "" (or a file that cannot be made): standard output.
    static std::unique_ptr<log_sink> plain(const std::string& path);
    // now: nullptr for the steady clock; tests give one of their own.
    static std::unique_ptr<log_sink> service(const char* source, clock_fn now = nullptr);
    // Texts still held back are reported, the file closed, the event source
    // given back.
    ~log_sink();
    log_sink(const log_sink&) = delete;
    log_sink& operator=(const log_sink&) = delete;

    // One whole line, written with one write; level says where else it goes.
    void write(int level, const std::string& text);
    bool has_file() const { return fd_ >= 0; }
    // Standard output, with the time, for a line when no sink is open.
    static void write_default(const std::string& text);

private:
    log_sink() = default;
    // Reports the held texts as one record.
    void report_held();
    // Takes a text for the event log: held back, or reported with those held.
    void to_event_log(int level, const std::string& text);
    // Opens the log file for appending (see above); false, with the reason
    // said on standard error unless it was said already, when it cannot.
    bool open_file();
    // Once a second at most: when the name no longer holds the open file
    // (log rotation), a new one takes its name.
    void follow_rotation(std::time_t now);

    std::string path_;    // the log file as the options name it ("" none)
    std::string native_;  // where it was opened, to see it moved or removed
    int fd_ = -1;  // the log file; -1: standard output
    std::time_t checked_ = -1;  // the second the name was last looked at
    std::string told_;  // the reason last said for not opening the file ("" none)
    bool journal_ = false;  // standard output is the journal's stream
    plat::EventSource* source_ = nullptr;
    std::vector<std::string> held_;  // texts waiting for the next report
    std::size_t held_bytes_ = 0;     // the length of their texts together
    std::chrono::steady_clock::time_point held_since_{};  // when the oldest was held
    clock_fn now_ = nullptr;
};
