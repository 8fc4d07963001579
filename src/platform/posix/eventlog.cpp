/*
 * Writes event-log records either to a file named by KVE_EVENTLOG_FILE or to syslog.
 * register_event_source allocates a source, report_event either appends an escaped record to the
 * source's file or sends the joined strings to syslog under the source's name, and
 * deregister_event_source frees the source. All sources share one syslog identity, guarded by a
 * mutex.
 */
#include "platform/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/env.h"

namespace plat {

struct EventSource {
    std::string name;
    std::string file;  // KVE_EVENTLOG_FILE at registration; empty: syslog
};

namespace {

std::mutex g_syslog_mu;  // openlog's ident is process-wide
// The source whose name openlog last installed; the log is reopened only when another source
// reports, and closed only when this source is deregistered.
EventSource* g_syslog_owner = nullptr;

// Backslashes are doubled and line breaks written as \n and \r, so each string stays on one line
// of the record and can be split back unambiguously.
void escape_into(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out.push_back(c);
        }
    }
}

bool append_file(const std::string& path, const std::string& rec) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // One write per record: records of different threads and processes never mix.
    std::size_t done = 0;
    bool ok = true;
    while (done < rec.size()) {
        ssize_t n = ::write(fd, rec.data() + done, rec.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += std::size_t(n);
    }
    ::close(fd);
    return ok;
}

int syslog_priority(uint16_t type) {
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
    }
}

}  // namespace

EventSource* register_event_source(std::string_view source) {
    if (source.empty()) return nullptr;
    auto* s = new EventSource{std::string(source), {}};
    // The file is fixed at registration; later changes to the variable do not move an existing
    // source.
    if (auto f = env_get("KVE_EVENTLOG_FILE"); f && !f->empty()) s->file = *f;
    return s;
}

bool report_event(EventSource* source, uint16_t type, uint16_t category, uint32_t event_id,
                  std::span<const std::string> strings) {
    if (!source) return false;
    if (!source->file.empty()) {
        char head[96];
        // Record layout for source "svc", type 1, category 0, event 5 and one string "hi": the
        // line "svc|type=1|category=0|event=0x00000005|strings=1" followed by the line "\thi".
        std::snprintf(head, sizeof head, "|type=%u|category=%u|event=0x%08x|strings=%zu\n", unsigned(type),
                      unsigned(category), unsigned(event_id), strings.size());
        std::string rec;
        escape_into(rec, source->name);
        rec += head;
        for (const auto& s : strings) {
            rec.push_back('\t');
            escape_into(rec, s);
            rec.push_back('\n');
        }
        return append_file(source->file, rec);
    }
    std::string text;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i) text.push_back('\n');
        text += strings[i];
    }
    // Held across openlog and syslog so that another source cannot change the identity between the
    // two calls.
    std::lock_guard lock(g_syslog_mu);
    if (g_syslog_owner != source) {
        ::openlog(source->name.c_str(), LOG_PID, LOG_DAEMON);
        g_syslog_owner = source;
    }
    ::syslog(syslog_priority(type), "%s", text.c_str());
    return true;
}

void deregister_event_source(EventSource* source) {
    if (!source) return;
    {
        std::lock_guard lock(g_syslog_mu);
        if (g_syslog_owner == source) {
            ::closelog();
            g_syslog_owner = nullptr;
        }
    }
    delete source;
}

}  // namespace plat
