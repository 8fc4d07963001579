// The agent's log. Every line is built whole and written with one write, so
// the lines of different threads never interleave; the texts come from the
// message catalogues, which are files, so they are formatted only with the
// typed formatter (log_format.h), never handed to printf as they are.
#include "agent/base/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/base/log_flood.h"
#include "agent/base/log_sink.h"
#include "agent/base/msgcat.h"
#include "agent/base/state.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "toollib/toollib.h"

namespace {

constexpr const char* kBadMessage = "~~BAD MESSAGE~~";
constexpr const char* kEventSource = "KVE Agent";

constexpr std::array<const char*, 3> kCatalogNames = {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"};

std::mutex g_cat_mu;  // guards g_cats and every lookup through them
std::array<msgcat_handle, 3> g_cats = {MSGCAT_NOT_OPEN, MSGCAT_NOT_OPEN, MSGCAT_NOT_OPEN};

// Literal slots belong to the thread that fills them: a thread logs the text
// it stored itself, never one another thread stored meanwhile.
thread_local std::array<std::string, 256> t_literals;

// The open sink, from log_open to log_close; every line is written under
// this lock, so that no line is lost to a sink going away.
std::mutex g_sink_mu;
std::unique_ptr<log_sink> g_sink;

int catalog_index(int set) {
    switch (set) {
    case 4: return 1;
    case 6: return 2;
    default: return 0;  // 2, 3, 5 and every set not in the map
    }
}

// The text of a message; nullopt when its catalogue cannot be opened.
std::optional<std::string> message_text(int msgno) {
    int set = (msgno >> 8) & 0xff;
    if (set == 1) return t_literals[std::size_t(msgno & 0xff)];
    int idx = catalog_index(set);
    std::string text;
    {
        std::lock_guard lock(g_cat_mu);
        msgcat_handle& h = g_cats[std::size_t(idx)];
        if (h == MSGCAT_NOT_OPEN) {
            agent_state* st = agent_state_get();
            std::string path = kCatalogNames[std::size_t(idx)];
            if (st && !st->nls_path.empty()) path = st->nls_path + "\\" + path;
            h = msgcat_open(path.c_str(), 0);
            if (h == MSGCAT_NOT_OPEN) return std::nullopt;
        }
        text = msgcat_get(h, set, msgno, kBadMessage);
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// One message is one line, wherever it goes (file, console, journal, event
// log): names, paths and program texts that a peer or a package chose may
// hold any byte, and a line end among them would start a line of their own
// that reads as the agent's. No message of the agent's own holds one.
// key: the kind of line, for the lines of hosts no entry admits
// (log_flood.h), which go out at most once a second each.
void write_line(int level, const std::string& message, std::string_view key) {
    std::string suffix;
    if (log_flood_held() && !log_flood_pass(key, suffix)) return;
    const std::string text = tool_escape_controls(message) + suffix;
    std::lock_guard lock(g_sink_mu);
    if (g_sink) g_sink->write(level, text);
    else log_sink::write_default(text);
}

std::string text_of(int msgno) { return log_message_text(msgno); }

// The kind of a line: its message number, or for a free-form text the text
// without its numbers (addresses, counts), which vary from line to line.
std::string line_kind(int msgno, std::string_view line) {
    if (msgno != MSG_TEXT) return "message " + std::to_string(msgno);
    std::string kind = "text ";
    for (char ch : line)
        if (ch < '0' || ch > '9') kind += ch;
    return kind;
}

// The text of the error number a failure is logged with. Callers give it in
// the C run-time numbering, or as a Win32 or Windows Sockets code: errno's
// own text when errno is that error in either, else the text of the number
// itself (a fallback that no call set, or a code kept from a call earlier),
// never that of an errno the failure did not set.
std::string error_text_of(int error, int sys_errno) {
    char buf[256];
    if (sys_errno != 0 && (plat::errno_from_crt(error) == sys_errno || int(plat::win32_from_errno(sys_errno)) == error))
        return strerror_r(sys_errno, buf, sizeof buf);
    const char* win32 = error >= 0 ? plat::error_text(uint32_t(error)) : "";
    // A code the layer left as the last error is a Win32 one.
    if (*win32 && plat::last_error() == uint32_t(error)) return win32;
    if (const int e = plat::errno_from_crt(error); e != 0) return strerror_r(e, buf, sizeof buf);
    if (*win32) return win32;
    return "unknown error " + std::to_string(error);
}


}  // namespace

int log_literal(std::string_view text, int number) {
    t_literals[std::size_t(number & 0xff)] = std::string(text);
    return number;
}

void log_literals_reset() {
    for (std::string& s : t_literals)
        if (s.capacity() > std::string().capacity()) std::string().swap(s);
        else s.clear();
}

std::string log_message_text(int msgno) { return message_text(msgno).value_or(kBadMessage); }

void agent_log_args(int level, int msgno, std::span<const LogArg> args) {
    const uint32_t saved = plat::last_error();
    const int saved_errno = errno;
    std::string text = log_message_text(msgno);
    std::string line = text.find('%') != std::string::npos ? log_format(text, args) : text;
    write_line(level, line, line_kind(msgno, line));
    errno = saved_errno;
    plat::set_last_error(saved);
}

void log_note(std::string_view text) { agent_log(LOG_NOTE, MSG_TEXT, text); }

void log_warning(std::string_view text) { agent_log(LOG_NOTE | LOG_WARNING, MSG_TEXT, text); }

void log_failure(std::string_view text) { agent_log(LOG_NOTE | LOG_FAILED, MSG_TEXT, text); }

void log_notice(std::string_view text) { agent_log(LOG_NOTE | LOG_NOTICE, MSG_TEXT, text); }

void log_error(int error, int msgno, int level) {
    // No error, no line: "error 0" would tell of a failure that named none
    // (a connection the agent cut itself, whose stop says so once).
    if (error == 0) {
        plat::set_last_error(0);
        return;
    }
    // The run-time library's error of the failure being reported.
    const int sys_errno = errno;
    std::string what = log_message_text(msgno);
    const LogArg args[] = {LogArg(what), LogArg(error)};
    std::string line = log_format(log_message_text(796), args);
    line += " : ";
    line += error_text_of(error, sys_errno);
    write_line(LOG_EVENT | (level & ~LOG_HELD), line, "error " + std::to_string(msgno));
    errno = sys_errno;
    plat::set_last_error(uint32_t(error));
}

int errno_or(int fallback) {
    if (errno == 0) errno = fallback;
    return plat::crt_errno(errno);
}

int log_open(const char* path) {
    agent_state* st = agent_state_get();
    if (!st) return -1;
    std::lock_guard lock(g_sink_mu);
    // An open log stays; only one on standard output gives way to a file.
    if (g_sink && (g_sink->has_file() || !path || !*path || st->has(AS_SERVICE))) return 0;
    // The service build keeps no log file.
    g_sink = st->has(AS_SERVICE) ? log_sink::service(kEventSource) : log_sink::plain(path ? path : "");
    return 0;
}

void log_close() {
    std::lock_guard lock(g_sink_mu);
    g_sink.reset();
}

int log_find_catalogs() {
    agent_state* st = agent_state_get();
    if (!st) return -1;
    if (st->nls_path.empty()) {
        plat::reg_key key;
        if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Qvarno\\KVE Agent\\", key) == 0) {
            uint32_t type = 0;
            std::vector<uint8_t> data;
            if (plat::reg_query_value(key, "NLSPATH", type, data) == 0 && data.size() <= 260)
                st->nls_path = plat::reg_sz_text(data);
            plat::reg_close_key(key);
        }
    }
    if (st->nls_path.empty()) st->nls_path = plat::env_get("NLSPath").value_or("c:\\etc");

    plat::FileStat fs;
    bool good = plat::file_stat(st->nls_path + "\\agtmsg.cat", fs) == 0 && !fs.is_dir;
    if (good) {
        auto t = message_text(768);
        good = t && *t != kBadMessage;
    }
    if (good) return 0;
    agent_log(LOG_FATAL, log_literal("unable to find message catalog: '%s'"), st->nls_path);
    return -1;
}

int log_close_catalogs() {
    std::lock_guard lock(g_cat_mu);
    for (auto& h : g_cats) {
        if (h != MSGCAT_NOT_OPEN) msgcat_close(h);
        h = MSGCAT_NOT_OPEN;
    }
    return 0;
}

void log_op_failed(int msg_a, long n, int msg_b, int level) {
    agent_log(LOG_EVENT | (level & ~LOG_HELD), 778, text_of(msg_a), text_of(msg_b), n);
}

void log_op_done(int msg_a, int msg_b) { agent_log(LOG_EVENT, 779, text_of(msg_a), text_of(msg_b)); }

void log_file_op(int op, int msg_x, int msg_y) {
    int connector = 770;
    if (op == 1280 || op == 1298) connector = 781;
    if (op == 1281) {
        connector = 780;
        std::swap(msg_x, msg_y);
    }
    agent_log(LOG_PLAIN, 892, text_of(op), text_of(msg_x), text_of(connector), text_of(msg_y));
}

