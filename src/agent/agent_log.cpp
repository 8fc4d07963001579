// The agent's log. Every line is built whole and written with one write, so
// the lines of different threads never interleave; the texts come from the
// message catalogues, which are files, so they are formatted only with the
// typed formatter below, never handed to printf as they are.
#include "agent/agent_log.h"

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

#include "agent/agent_state.h"
#include "agent/msgcat.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/file.h"
#include "platform/registry.h"

namespace {

// Fallback text for a message that cannot be read, and the text log_find_catalogs compares against
// to judge a catalogue.
constexpr const char* kBadMessage = "~~BAD MESSAGE~~";
constexpr const char* kEventSource = "KVE Agent";
constexpr uint32_t kEventId = 0x40000003;
constexpr int kMaxField = 1024;  // bound on widths and precisions read from a text

// Indexed by catalog_index's result: 0, 1 and 2 name the catalogues in this order.
constexpr std::array<const char*, 3> kCatalogNames = {"agtmsg.cat", "remmsg.cat", "remhmsg.cat"};

std::mutex g_cat_mu;  // guards g_cats and every lookup through them
// Opened lazily by message_text on first use and closed by log_close_catalogs.
std::array<msgcat_handle, 3> g_cats = {MSGCAT_NOT_OPEN, MSGCAT_NOT_OPEN, MSGCAT_NOT_OPEN};

// Literal slots belong to the thread that fills them: a thread logs the text
// it stored itself, never one another thread stored meanwhile.
thread_local std::array<std::string, 256> t_literals;

std::mutex g_event_mu;  // guards g_event_source; taken before the pending list's mutex
// Null while no source is registered; service_lines and event_log both treat null as "no event
// log".
plat::EventSource* g_event_source = nullptr;

// Serializes the stdout fallback, so one thread's flush and write cannot split another's line.
std::mutex g_stdout_mu;
std::mutex g_log_path_mu;  // guards agent_state::log_path, read by every thread that logs

// Returns a copy taken under the lock, so the path cannot change while a caller uses it.
std::string current_log_path(agent_state* st) {
    std::lock_guard lock(g_log_path_mu);
    return st ? st->log_path : std::string();
}

int catalog_index(int set) {
    switch (set) {
    case 4: return 1;
    case 6: return 2;
    default: return 0;  // 2, 3, 5 and every set not in the map
    }
}

// The text of a message; nullopt when its catalogue cannot be opened.
std::optional<std::string> message_text(int msgno) {
    // Bits 8 to 15 pick the set and the low byte a literal slot. For example, 0x0105 is set 1,
    // slot 5, a literal; 768 (0x300) is set 3, looked up in agtmsg.cat.
    int set = (msgno >> 8) & 0xff;
    if (set == 1) return t_literals[std::size_t(msgno & 0xff)];
    int idx = catalog_index(set);
    std::string text;
    {
        std::lock_guard lock(g_cat_mu);
        msgcat_handle& h = g_cats[std::size_t(idx)];
        // A failed open leaves the handle unopened, so the next lookup tries again.
        if (h == MSGCAT_NOT_OPEN) {
            agent_state* st = agent_state_get();
            std::string path = kCatalogNames[std::size_t(idx)];
            // Without a configured path the bare file name is opened.
            if (st && !st->nls_path.empty()) path = st->nls_path + "\\" + path;
            h = msgcat_open(path.c_str(), 0);
            if (h == MSGCAT_NOT_OPEN) return std::nullopt;
        }
        // kBadMessage is passed as the fallback text. The copy is made under the lock, so
        // formatting happens outside it.
        text = msgcat_get(h, set, msgno, kBadMessage);
    }
    // Drops a trailing CR, so catalogues with CR LF line ends do not put a CR inside the log line.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// ---- typed formatter ----

struct Spec {
    std::string flags;
    // -1 means no width; 0 and above come from digits or a star argument.
    int width = -1;
    // -1 means no precision, so text is never truncated.
    int prec = -1;
    int length = 0;  // 0 int, 1 short, 2 char, 3 long (32-bit as on the original platform), 4 64-bit
};

bool has_flag(const Spec& s, char f) { return s.flags.find(f) != std::string::npos; }

// Rebuilds a printf directive from the parsed parts, but with a length modifier chosen by the
// caller, so the value's type always matches. Flags "-", width 5, "ll" and 'd' give "%-5lld". The
// first snprintf measures and the second writes; a zero or failed length yields an empty string.
std::string c_format(const Spec& s, const char* length, char conv, auto value) {
    std::string f = "%" + s.flags;
    if (s.width >= 0) f += std::to_string(s.width);
    if (s.prec >= 0) f += "." + std::to_string(s.prec);
    f += length;
    f.push_back(conv);
    int n = std::snprintf(nullptr, 0, f.c_str(), value);
    if (n <= 0) return {};
    std::string out(std::size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), f.c_str(), value);
    out.resize(std::size_t(n));
    return out;
}

// Pads with spaces only, on the right when '-' is present, on the left otherwise; the 0 flag has
// no effect here.
std::string pad(const Spec& s, std::string text) {
    if (s.width > 0 && text.size() < std::size_t(s.width)) {
        std::string fill(std::size_t(s.width) - text.size(), ' ');
        text = has_flag(s, '-') ? text + fill : fill + text;
    }
    return text;
}

std::string format_text(const Spec& s, std::string_view v) {
    // The precision cuts the text: "%.3s" of "abcdef" gives "abc".
    if (s.prec >= 0 && v.size() > std::size_t(s.prec)) v = v.substr(0, std::size_t(s.prec));
    return pad(s, std::string(v));
}

// Numbers under %s show as decimal, and doubles as %g.
std::string arg_as_text(const LogArg& a) {
    switch (a.kind()) {
    case LogArg::Int: return std::to_string(a.i());
    case LogArg::Uint: return std::to_string(a.u());
    case LogArg::Double: return c_format(Spec{}, "", 'g', a.d());
    case LogArg::Text: break;
    }
    return std::string(a.s());
}

int64_t clamp_to_int64(double d) {
    // The limits lie just inside the int64 range (about 9.22e18), so the final cast never
    // overflows. NaN and infinities become 0.
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return int64_t(d);
}

std::string format_signed(const Spec& s, char conv, const LogArg& a) {
    int64_t v = 0;
    switch (a.kind()) {
    case LogArg::Int: v = a.i(); break;
    case LogArg::Uint:  // the actual value, never a sign flipped by the directive
        return c_format(s, "ll", 'u', static_cast<unsigned long long>(a.u()));
    case LogArg::Double: v = clamp_to_int64(a.d()); break;
    case LogArg::Text: return format_text(s, a.s());
    }
    // h and hh cut the value as printf would: %hd of 70000 prints 4464.
    if (s.length == 1) v = int16_t(v);
    if (s.length == 2) v = int8_t(v);
    return c_format(s, "ll", conv, static_cast<long long>(v));
}

std::string format_unsigned(const Spec& s, char conv, const LogArg& a) {
    uint64_t v = 0;
    switch (a.kind()) {
    case LogArg::Int:
        // A negative int shows as its 32-bit pattern, as it would have.
        v = (s.length < 4 && a.i() >= INT32_MIN && a.i() < 0) ? uint32_t(int32_t(a.i())) : uint64_t(a.i());
        break;
    case LogArg::Uint: v = a.u(); break;
    // The value is clamped as a signed number first, so a negative double shows as its 64-bit
    // two's complement.
    case LogArg::Double: v = uint64_t(clamp_to_int64(a.d())); break;
    case LogArg::Text: return format_text(s, a.s());
    }
    if (s.length == 1) v = uint16_t(v);
    if (s.length == 2) v = uint8_t(v);
    return c_format(s, "ll", conv, static_cast<unsigned long long>(v));
}

std::string format_double(const Spec& s, char conv, const LogArg& a) {
    double v = 0;
    switch (a.kind()) {
    case LogArg::Int: v = double(a.i()); break;
    case LogArg::Uint: v = double(a.u()); break;
    case LogArg::Double: v = a.d(); break;
    case LogArg::Text: return format_text(s, a.s());
    }
    // No length modifier: a double matches f, e, g and a as it is.
    return c_format(s, "", conv, v);
}

std::string format_char(const Spec& s, const LogArg& a) {
    std::string c;
    switch (a.kind()) {
    case LogArg::Int: c.push_back(char(a.i())); break;
    case LogArg::Uint: c.push_back(char(a.u())); break;
    case LogArg::Double: c.push_back(char(clamp_to_int64(a.d()))); break;
    // Text gives its first character, and empty text gives an empty string that is then padded.
    case LogArg::Text: c = std::string(a.s().substr(0, 1)); break;
    }
    return pad(s, c);
}

// For star widths and precisions: numbers are clamped to the int range, so negating is safe, and
// text or doubles give nullopt, which marks the directive as unfilled.
std::optional<int64_t> int_arg(const LogArg& a) {
    if (a.kind() == LogArg::Int) return std::clamp<int64_t>(a.i(), -INT_MAX, INT_MAX);
    if (a.kind() == LogArg::Uint) return int64_t(std::min<uint64_t>(a.u(), INT_MAX));
    return std::nullopt;
}

// ---- writing ----

void write_fd(int fd, const std::string& data) {
    // Partial writes continue where they stopped and EINTR retries; any other error, or a zero
    // write, drops the rest of the line.
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

// The service build, once its event source is registered, writes its lines
// without the time: the journal that takes its standard output stamps them.
bool service_lines() {
    agent_state* st = agent_state_get();
    if (!st || !st->has(AS_SERVICE)) return false;
    std::lock_guard lock(g_event_mu);
    return g_event_source != nullptr;
}

void write_line(const std::string& text) {
    // The whole line, time prefix and newline included, is built before any write.
    std::string line = (service_lines() ? std::string() : log_time_prefix()) + text + "\n";
    const std::string log_path = current_log_path(agent_state_get());
    if (!log_path.empty()) {
        // Opened in append mode and closed for every line; if the open fails, the line goes to
        // stdout.
        int fd = plat::file_open(log_path, plat::OPEN_WRITE | plat::OPEN_CREATE | plat::OPEN_APPEND, 0666);
        if (fd >= 0) {
            (void)plat::file_write_all(fd, line.data(), line.size());
            plat::file_close(fd);
            return;
        }
    }
    std::lock_guard lock(g_stdout_mu);
    // Flushing stdio first puts buffered printf output ahead of this raw write.
    std::fflush(stdout);
    write_fd(STDOUT_FILENO, line);
}

// Service build: levels 0x2, 0x8 and 0x10 go to the event log; 0x8000 holds a
// text back until the next reported one, and they go out together.
void event_log(int level, const std::string& text) {
    // 0x1A is 0x2 | 0x8 | 0x10.
    if ((level & 0x1A) == 0) return;
    agent_state* st = agent_state_get();
    if (!st || !st->has(AS_SERVICE)) return;
    std::lock_guard lock(g_event_mu);
    if (!g_event_source) return;
    // Locks are taken in the order given at g_event_mu.
    std::lock_guard plock(st->pending_mutex);
    st->pending_events.push_back(text);
    // A held-back text stays in the list and goes out with the next reported one, or at log_close.
    if (level & 0x8000) return;
    plat::report_event(g_event_source, plat::EVENTLOG_INFORMATION_TYPE, 0, kEventId, st->pending_events);
    st->pending_events.clear();
}

std::string text_of(int msgno) { return log_message_text(msgno); }

std::string flag_word(int flags, int mask, int msgno) { return (flags & mask) ? text_of(msgno) : std::string(); }

// Clamps a duration for a %d directive; NaN becomes 0.
int seconds_int(double s) {
    if (!std::isfinite(s)) return 0;
    if (s >= 2147483647.0) return INT_MAX;
    if (s <= -2147483648.0) return INT_MIN;
    return int(s);
}

}  // namespace

// Copies literal runs as they are, parses each directive and takes arguments in order, with star
// widths and precisions taking one each. A directive with no argument left, or with an unknown
// conversion, is shown in angle brackets: "%d of %d" with the single argument 3 gives "3 of <%d>".
std::string log_format(std::string_view fmt, std::span<const LogArg> args) {
    std::string out;
    std::size_t next = 0;
    const std::size_t n = fmt.size();
    auto take = [&]() -> const LogArg* { return next < args.size() ? &args[next++] : nullptr; };
    // The NUL test matters because strchr finds the set's terminator when asked for '\0'.
    auto is = [&](std::size_t i, const char* set) { return i < n && fmt[i] != '\0' && std::strchr(set, fmt[i]); };
    auto number = [&](std::size_t& i) {
        int v = 0;
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
            // Clamped at each digit, so "%99999d" gets a width of 1024 and never overflows.
            v = std::min(kMaxField, v * 10 + (fmt[i] - '0'));
            ++i;
        }
        return v;
    };

    std::size_t i = 0;
    while (i < n) {
        if (fmt[i] != '%') {
            std::size_t pct = fmt.find('%', i);
            if (pct == std::string_view::npos) pct = n;
            out.append(fmt.substr(i, pct - i));
            i = pct;
            continue;
        }
        const std::size_t start = i++;
        if (i < n && fmt[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        Spec s;
        bool missing = false;
        while (is(i, "-+ #0")) s.flags.push_back(fmt[i++]);
        if (i < n && fmt[i] == '*') {
            ++i;
            const LogArg* a = take();
            auto w = a ? int_arg(*a) : std::nullopt;
            if (!w) missing = true;
            else {
                // A negative star width left-justifies, as printf does: -8 becomes flag '-' and
                // width 8.
                if (*w < 0) s.flags.push_back('-');
                s.width = int(std::min<int64_t>(kMaxField, *w < 0 ? -*w : *w));
            }
        } else if (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
            s.width = number(i);
        }
        if (i < n && fmt[i] == '.') {
            ++i;
            if (i < n && fmt[i] == '*') {
                ++i;
                const LogArg* a = take();
                auto p = a ? int_arg(*a) : std::nullopt;
                if (!p) missing = true;
                else s.prec = *p < 0 ? -1 : int(std::min<int64_t>(kMaxField, *p));
            } else {
                s.prec = number(i);
            }
        }
        // The two- and three-character modifiers are tried before the single h and l, so "hh" is
        // not read as h followed by conversion 'h'.
        if (i + 1 < n && fmt[i] == 'h' && fmt[i + 1] == 'h') s.length = 2, i += 2;
        else if (i + 1 < n && fmt[i] == 'l' && fmt[i + 1] == 'l') s.length = 4, i += 2;
        else if (i + 2 < n && fmt.substr(i, 3) == "I64") s.length = 4, i += 3;
        else if (i + 2 < n && fmt.substr(i, 3) == "I32") s.length = 3, i += 3;
        else if (is(i, "h")) s.length = 1, ++i;
        else if (is(i, "l")) s.length = 3, ++i;
        else if (is(i, "jzt")) s.length = 4, ++i;
        else if (is(i, "Lq")) s.length = 4, ++i;
        if (i >= n) {  // a directive cut off by the end of the text stays as it is
            // For example, "done 50%" keeps its trailing "%".
            out.append(fmt.substr(start));
            break;
        }
        const char conv = fmt[i++];
        const std::string_view directive = fmt.substr(start, i - start);
        // conv == '\0' is tested because strchr would match the terminator.
        if (!std::strchr("diuxXocsfFeEgGaA", conv) || conv == '\0') {
            // Unknown conversions and %n are shown, never carried out.
            out.push_back('<');
            out.append(directive);
            out.push_back('>');
            continue;
        }
        // When a star argument was missing, no value is taken, so this directive shows unfilled.
        const LogArg* a = missing ? nullptr : take();
        if (!a) {
            out.push_back('<');
            out.append(directive);
            out.push_back('>');
            continue;
        }
        switch (conv) {
        case 'd':
        case 'i': out += format_signed(s, conv, *a); break;
        case 'u':
        case 'x':
        case 'X':
        case 'o': out += format_unsigned(s, conv, *a); break;
        case 'c': out += format_char(s, *a); break;
        // Numbers under %s pass through arg_as_text first, so the precision also cuts their text.
        case 's': out += format_text(s, arg_as_text(*a)); break;
        default: out += format_double(s, conv, *a); break;
        }
    }
    return out;
}

std::string log_time_prefix() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[128];
    // %c is the locale's date and time; the " : " separates it from the message.
    std::size_t len = std::strftime(buf, sizeof buf, "%c", &tm);
    return std::string(buf, len) + " : ";
}

// Stores the text in the calling thread's slot number & 0xff and hands number back, so it can be
// passed straight in as a message number. message_text finds it only when the set byte of that
// number is 1.
int log_literal(std::string_view text, int number) {
    t_literals[std::size_t(number & 0xff)] = std::string(text);
    return number;
}

std::string log_message_text(int msgno) { return message_text(msgno).value_or(kBadMessage); }

// errno and the platform's last error are saved and restored, so logging leaves the caller's error
// state as it was. Texts without '%' are written unformatted, so a stray directive never consumes
// arguments.
void agent_log_args(int level, int msgno, std::span<const LogArg> args) {
    const uint32_t saved = plat::last_error();
    const int saved_errno = errno;
    std::string text = log_message_text(msgno);
    std::string line = text.find('%') != std::string::npos ? log_format(text, args) : text;
    write_line(line);
    event_log(level, line);
    errno = saved_errno;
    plat::set_last_error(saved);
}

void log_error(int error, int msgno) {
    // The run-time library's error of the failure being reported.
    const int sys_errno = errno;
    std::string what = log_message_text(msgno);
    const LogArg args[] = {LogArg(what), LogArg(error)};
    // Message 796 takes the described operation and the error code; strerror_r then adds the text
    // of the saved errno.
    std::string line = log_format(log_message_text(796), args);
    char buf[256];
    line += " : ";
    line += strerror_r(sys_errno, buf, sizeof buf);
    write_line(line);
    event_log(8, line);
    errno = sys_errno;
    // The caller sees error as the last error afterwards, not whatever logging left.
    plat::set_last_error(uint32_t(error));
}

int log_open(const char* path) {
    agent_state* st = agent_state_get();
    if (!st) return -1;
    // The service build registers the event source once and ignores path.
    if (st->has(AS_SERVICE)) {
        std::lock_guard lock(g_event_mu);
        if (!g_event_source) g_event_source = plat::register_event_source(kEventSource);
        return 0;
    }
    std::lock_guard lock(g_log_path_mu);
    // Only the first non-empty path is kept, and its old file is removed only then; later calls
    // leave both alone.
    if (st->log_path.empty() && path && *path) {
        st->log_path = path;
        plat::remove_file(path);  // a fresh log for every run
    }
    return 0;
}

void log_close() {
    agent_state* st = agent_state_get();
    if (!st) return;
    if (st->has(AS_SERVICE)) {
        std::lock_guard lock(g_event_mu);
        if (g_event_source) {
            // Texts still held back go out rather than being lost at exit.
            std::lock_guard plock(st->pending_mutex);
            if (!st->pending_events.empty())
                plat::report_event(g_event_source, plat::EVENTLOG_INFORMATION_TYPE, 0, kEventId,
                                   st->pending_events);
            st->pending_events.clear();
            plat::deregister_event_source(g_event_source);
            g_event_source = nullptr;
        }
        return;
    }
    std::lock_guard lock(g_log_path_mu);
    st->log_path.clear();
}

// Looks for nls_path in this order: a value already set, the registry's NLSPATH (at most 260
// bytes), the NLSPath environment variable, then "c:\etc". It then requires agtmsg.cat to be a
// file and message 768 to read as something other than kBadMessage. Returns 0 or -1.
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
    // Logged through a literal slot, because the catalogue itself is what is missing.
    agent_log(16, log_literal("unable to find message catalog: '%s'"), st->nls_path);
    return -1;
}

int log_close_catalogs() {
    std::lock_guard lock(g_cat_mu);
    for (auto& h : g_cats) {
        if (h != MSGCAT_NOT_OPEN) msgcat_close(h);
        // Every handle ends unopened, so the next lookup reopens its catalogue.
        h = MSGCAT_NOT_OPEN;
    }
    return 0;
}

void log_op_failed(int msg_a, long n, int msg_b) { agent_log(8, 778, text_of(msg_a), text_of(msg_b), n); }

void log_op_done(int msg_a, int msg_b) { agent_log(2, 779, text_of(msg_a), text_of(msg_b)); }

void log_file_op(int op, int msg_x, int msg_y) {
    int connector = 770;
    // Ops 1280 and 1298 take connector 781; op 1281 takes 780 and reverses the order of the two
    // texts; any other op takes 770.
    if (op == 1280 || op == 1298) connector = 781;
    if (op == 1281) {
        connector = 780;
        std::swap(msg_x, msg_y);
    }
    agent_log(1, 892, text_of(op), text_of(msg_x), text_of(connector), text_of(msg_y));
}

namespace {
void log_start(int msgno, int op, int first, int second, int flags) {
    // Each flag word is its message's text when any bit of its mask is set and empty otherwise;
    // mask 0x1E0 matches any of four bits.
    agent_log(2, msgno, text_of(op), text_of(first), text_of(second), flag_word(flags, 0x1, 782),
              flag_word(flags, 0x2, 783), flag_word(flags, 0x10, 784), flag_word(flags, 0x1E0, 785),
              flag_word(flags, 0x20, 786), flag_word(flags, 0x40, 787), flag_word(flags, 0x80, 788));
}
}  // namespace

void log_send_start(int msg_x, int msg_y, int flags) { log_start(789, 1280, msg_x, msg_y, flags); }

// The two message numbers go in the opposite order from the send side.
void log_recv_start(int msg_x, int msg_y, int flags) { log_start(893, 1281, msg_y, msg_x, flags); }

void log_send_stats(const transfer_counters& tc, int msg_x, int msg_y, double seconds, int flags) {
    agent_log(0x8002, 790, text_of(1280), text_of(msg_x), text_of(msg_y));
    // The counter lines are skipped when any of the bits in 0x1F0 is set; the elapsed time is
    // always logged.
    if (!(flags & 0x1F0)) {
        agent_log(0x8002, 791, tc.file_bytes_read);
        agent_log(0x8002, 793, tc.bytes_sent, tc.data_bytes_sent, tc.messages_sent);
        agent_log(0x8002, 794, tc.bytes_received, tc.data_bytes_received, tc.messages_received);
    }
    agent_log(2, 795, seconds_int(seconds));
}

void log_recv_stats(const transfer_counters& tc, int msg_x, int msg_y, double seconds, int flags) {
    agent_log(0x8002, 775, text_of(1281), text_of(msg_y), text_of(msg_x));
    if (!(flags & 0x1F0)) {
        agent_log(0x8002, 793, tc.bytes_sent, tc.data_bytes_sent, tc.messages_sent);
        agent_log(0x8002, 794, tc.bytes_received, tc.data_bytes_received, tc.messages_received);
        agent_log(0x8002, 792, tc.file_bytes_written);
    }
    agent_log(2, 795, seconds_int(seconds));
}
