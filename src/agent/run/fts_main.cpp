#include "agent/run/fts_main.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/base/config.h"
#include "agent/base/config_peers.h"
#include "agent/base/flag_file.h"
#include "agent/base/journal_priority.h"
#include "agent/base/log.h"
#include "agent/base/log_flood.h"
#include "agent/base/progress.h"
#include "agent/base/state.h"
#include "agent/conn/accept.h"
#include "agent/conn/allowed_peers.h"
#include "agent/conn/peer_names.h"
#include "agent/conn/registry.h"
#include "agent/machine/machine_id.h"
#include "agent/machine/shutdown.h"
#include "agent/requests/request_loop.h"
#include "agent/run/agent_init.h"
#include "agent/services/address_update.h"
#include "agent/services/tick.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/text_lines.h"
#include "toollib/getopt.h"
#include "toollib/ini.h"
#include "toollib/toollib.h"

int fts_threaded = 1;
std::atomic<bool> fts_serving{false};

namespace {
std::atomic<void (*)()> ready_hook{nullptr};
}  // namespace

void fts_set_ready_hook(void (*hook)()) { ready_hook = hook; }

const host_type_entry host_type_table[] = {
    {"NW", 0x1}, {"WIN16", 0x2}, {"WIN32", 0x4}, {"WIN95", 0x1000}, {"DOS16", 0x8}, {"OS2", 0x10}, {nullptr, 0},
};

void fts_usage(const char* program) {
    std::fprintf(stderr, "usage: %s [-vts] [-p port-number] [-n nlspath] [servername]\n", program ? program : "");
}

namespace {

// The value of the leading decimal digits (after blanks and a sign, as the
// run-time's conversion reads them); saturates instead of overflowing.
long leading_number(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    long v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
        v = v * 10 + (*s - '0');
        if (v > 1000000) v = 1000000;
    }
    return neg ? -v : v;
}

}  // namespace

int fts_parse_options(int argc, char** argv, std::string* log_path, int* port, std::string* x_value) {
    agent_state* st = agent_state_get();
    toolopt::reset();
    toolopt::opterr = 1;
    int bad = 0;
    int ch;
    while ((ch = toolopt::getopt(argc, argv, "l:c:h:sp:P:n:x:")) != -1) {
        switch (ch) {
        case 'l':
            if (log_path) *log_path = toolopt::optarg;
            break;
        case 'h': {
            const host_type_entry* e = host_type_table;
            while (e->name && !plat::ascii_iequal(e->name, toolopt::optarg)) ++e;
            if (e->name) {
                if (st) st->host_type = e->value;
                std::printf("host type set to %s\n", e->name);
            } else {
                std::printf("%s is not a valid host type\n", toolopt::optarg);
                std::printf("valid host types are:\n");
                for (e = host_type_table; e->name; ++e) std::printf("\t%s\n", e->name);
                ++bad;
            }
            break;
        }
        case 's': fts_threaded = 0; break;
        case 'p': {
            long v = leading_number(toolopt::optarg);
            if (v <= 0 || v > 65535) {
                std::printf("invalid port\n");
                ++bad;
            } else {
                if (port) *port = int(v);
                if (st) st->tcp_port = int32_t(v);
            }
            break;
        }
        case 'n':
            if (st) st->nls_path = toolopt::optarg;
            break;
        case 'x':
            if (x_value) *x_value = toolopt::optarg;
            break;
        default: ++bad; break;
        }
    }
    std::fflush(stdout);
    if (bad) {
        fts_usage(argc > 0 ? argv[0] : "");
        return -bad;
    }
    return 0;
}

void fts_read_base_dir() {
    constexpr std::size_t kLimit = std::size_t(16) << 20;
    const auto text = plat::file_read_all("\\etc\\kveagent.cfg", kLimit);
    // A UTF-16 file stops the start, which says why; a UTF-8 mark belongs to
    // no line.
    if (!text || plat::utf16_text(*text)) return;
    // Lines as the configuration's reader takes them.
    std::string_view rest = *text;
    if (rest.starts_with(plat::UTF8_MARK)) rest.remove_prefix(plat::UTF8_MARK.size());
    while (!rest.empty()) {
        const std::string line(ini_take_line(rest));
        if (line.find("CurrentBaseDir") == std::string::npos) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        plat::env_set(line.substr(0, eq), line.substr(eq + 1));
    }
}

namespace {

// Bounds the connections waiting for their hello: each holds a thread for up
// to the packet time-out. Those from hosts no entry admits wait within a
// bound of their own, so that such a host, which need not even be an allowed
// peer to open them, can never keep an allowed server out; the server's own
// have a bound well above any burst of installs it starts. Beyond its bound
// a new connection is closed at once. One line tells of each burst: a burst
// lasts until half the bound is free again, so that a flood that takes each
// slot as it frees is told of once.
class hello_gate {
public:
    // whose names the hosts the bound is for (" from hosts ..."), or is empty
    // when it is for every host.
    hello_gate(int bound, const std::string& whose)
        : bound_(bound),
          warning_(std::to_string(bound) + " connections are waiting for their hello" + whose + ": new connections" +
                   (whose.empty() ? "" : " from such hosts") + " are closed unanswered until fewer wait.") {}
    virtual ~hello_gate() = default;
    // True when c may wait for its hello (it then counts until its thread
    // has it, which calls done); false when it was closed.
    bool admit(connection_record* c) {
        const int waiting = waiting_.load();
        if (waiting >= bound_) {
            full(!refusing_);
            refusing_ = true;
            sock_release_nolinger(c);
            return false;
        }
        if (waiting <= bound_ / 2) refusing_ = false;
        waiting_.fetch_add(1);
        return true;
    }
    void done() { waiting_.fetch_sub(1); }

protected:
    // A connection is closed for a full bound; burst: the first of a burst.
    virtual void full(bool burst) {
        if (burst) log_warning(warning_);
    }
    const std::string& warning() const { return warning_; }

private:
    const int bound_;
    const std::string warning_;
    std::atomic<int> waiting_{0};
    bool refusing_ = false;
};

// The bound of hosts no entry admits. Bursts that such a host makes one after
// the other are told of a second apart at most, each line with the number of
// connections closed since the last. A full bound also asks for the
// host-name entries to be looked up at once: the server's name may have
// moved to the address that is being turned away.
class unknown_hosts_gate : public hello_gate {
public:
    unknown_hosts_gate() : hello_gate(FTS_HELLO_WAITS_MAX, " from hosts no AllowedPeer entry admits") {}

private:
    void full(bool burst) override {
        peer_names_refresh_soon();
        const auto now = std::chrono::steady_clock::now();
        if (burst && now - told_at_ >= std::chrono::seconds(1)) {
            log_warning(warning() + (closed_ ? log_flood_more(closed_) : std::string()));
            told_at_ = now;
            closed_ = 0;
        } else {
            ++closed_;
        }
    }
    std::chrono::steady_clock::time_point told_at_{};
    uint64_t closed_ = 0;
};

// Runs on a new connection's own thread: the hello, the allowed-peer check
// and the answer, then the request loop. Only an allowed peer, once its
// hello is answered, counts among the active connections (and holds the
// CONNECT lock): a stop waits for no one else.
void connection_thread(connection_record* c, hello_gate& gate) {
    // The hello names the peer.
    std::string peer;
    bool entered = false;
    const int greeted = sock_accept_hello(c, peer, 0, hello_answer::client_name_allowed_peers, [c, &entered] {
        fts_conn_enter();
        c->active.store(true);
        entered = true;
    });
    gate.done();
    if (greeted == 1) {
        log_op_done(1287, log_literal(peer));
        fts_request_loop(c, true);
    } else if (entered) {
        fts_conn_leave(0);
    }
}

// After a stop the loop goes on serving while connections are still active,
// as any stop lets them end by themselves: one in a request finishes it,
// however long its work takes; one waiting on its peer ends when the peer
// says goodbye, or when the message it waits for has not come whole within
// the packet time-out. The log says what is waited for. A stop asked from
// outside while one is under way cuts them all at once: one whose thread even
// then never ends (in a program that never exits) is left behind.
class stop_watch {
public:
    // True once the loop may end.
    bool done(agent_state* st) {
        if (!st->has(AS_STOP)) return false;
        const int active = st->active_connections.load();
        if (active == 0) return true;
        if (st->cut_now.load()) {
            cut_ = true;
            count_ += registry_shut_down([](const connection_record&) { return true; });
            return true;
        }
        // A line when the count has changed, at most one a second (a stream
        // of new peers after the stop must not flood the log).
        const auto now = std::chrono::steady_clock::now();
        if (active != told_ && now - told_at_ >= std::chrono::seconds(1)) {
            told_ = active;
            told_at_ = now;
            const int in_request =
                registry_count([](const connection_record& c) { return c.in_request.load(std::memory_order_relaxed); });
            log_note("Stop: waiting for " + std::to_string(active) +
                     (active == 1 ? " connection" : " connections") + " still active (" +
                     std::to_string(in_request) +
                     " in a request); a second stop request, a signal or request 13, cuts them.");
        }
        return false;
    }
    // True when connections were cut rather than waited for.
    bool cut() const { return cut_; }
    // The connections the stop cut, as the exit path adds its own.
    int& cut_count() { return count_; }

private:
    bool cut_ = false;
    int count_ = 0;
    int told_ = 0;
    std::chrono::steady_clock::time_point told_at_{};
};

int accept_loop(agent_state* st, stop_watch& stop) {
    int result = 0;
    static hello_gate admitted(FTS_ADMITTED_HELLO_WAITS_MAX, "");
    static unknown_hosts_gate unknown;
    // The loop's line comes with each connection: after one from a host no
    // entry admits, it is such a host's line, held back as that host's own
    // (log_flood.h) in either mode.
    bool after_unknown = false;
    while (!stop.done(st)) {
        if (!registry_listening() && init_listen(st->tcp_port.load(), 1) < 0) return result;
        {
            log_flood_scope held(after_unknown);
            agent_log(LOG_PLAIN, 896);
        }
        std::string peer;
        connection_record* c = nullptr;
        bool ending = false;
        do {
            result = sock_accept(peer, &c, 0, false);
        } while (result == 0 && !(ending = stop.done(st)));
        if (ending) break;
        if (result != 1) continue;
        // Judged by its address alone: the loop never waits on a look-up.
        const bool may_be_admitted = c->accepted_peer && peer_may_be_admitted(*c->accepted_peer);
        after_unknown = !may_be_admitted;
        if (!fts_threaded) {
            // One connection at a time on this thread: its hello is judged
            // by what the look-ups hold now, never waiting for a round, as
            // every peer queued behind it would wait too.
            result = sock_accept_hello(c, peer, 0, hello_answer::client_name_allowed_peers, {}, round_wait::never);
            if (result != 1) continue;
            log_op_done(1287, log_literal(peer));
            // The single-threaded loop ends with request 13 and the result of
            // the accept that served it.
            if (fts_request_loop(c) == 13) return result;
            continue;
        }
        hello_gate& gate = may_be_admitted ? admitted : static_cast<hello_gate&>(unknown);
        if (!gate.admit(c)) continue;
        if (!registry_start_thread([c, &gate] { connection_thread(c, gate); })) {
            log_failure("Unable to start a connection thread; connection dropped.");
            sock_release(c);
            gate.done();
        }
    }
    // Ended by a stop request (13, 33, a script's restart, a signal):
    // success, whatever the last accept happened to give.
    return st->has(AS_STOP) ? 0 : result;
}

// Waits for the connection threads before the state they use goes away.
// Connections still waiting for their hello are not waited for: their sockets
// are shut down at once. Threads still busy after a first bound have their
// sockets shut down, which ends any wait they are in. False when some never
// finished. When the stop has already cut the connections, the bounds are
// short. Adds the connections it cuts to cut.
bool finish_connection_threads(bool stop_cut, int& cut) {
    cut += registry_shut_down([](const connection_record& c) { return c.accepted_peer && !c.active.load(); });
    if (registry_join_threads(stop_cut ? 2 : 5)) return true;
    cut += registry_shut_down([](const connection_record&) { return true; });
    if (registry_join_threads(stop_cut ? 2 : 10)) return true;
    log_failure("Connection threads still running at exit.");
    return false;
}

// A configuration file that is there but cannot be read stops the start:
// read as empty, it would give every setting its default and admit every
// host. Said in the log (the journal, for the service) and on standard error
// where that is not the journal already.
void say_unreadable_config(const std::string& why) {
    const std::string line = "The configuration file " + cfg_file_path() + " cannot be read: " + why +
                             ". The agent does not start: read as empty, it would admit every peer.";
    agent_log(LOG_FATAL, MSG_TEXT, line);
    if (stream_is_journal(STDERR_FILENO)) return;
    const std::string text = line + "\n";
    (void)plat::file_write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int fts_main(int argc, char** argv) {
    int code = 0;
    int result = 0;
    bool agent_locked = false;
    bool threads_done = true;
    std::string log_path;
    std::string x_value;
    int port = 0;
    std::optional<std::string> unreadable;
    // The keys the start itself records (the catalogue folder, the machine
    // identifier): written together once the steps that choose them are
    // done, in one replacement of the file, so that another program holding
    // its lock delays the start once, not at each key.
    std::vector<cfg_key> start_keys;
    stop_watch stop;
    agent_state* st = agent_state_create();
    fts_serving = false;

    if (!st) {
        result = 1, code = -1;
        goto exit_path;
    }
    misc_reset_received();
    misc_reset_expected();
    if (fts_parse_options(argc, argv, &log_path, &port, &x_value) < 0) {
        result = 1, code = -3;
        goto exit_path;
    }
    fts_read_base_dir();
    // Checked before the agent listens, and said once the log is open.
    unreadable = cfg_unreadable(cfg_file_path());
    if (int r = agent_init(unreadable ? 0 : 1, log_path.empty() ? nullptr : log_path.c_str(), port); r < 0) {
        result = 1;
        code = r == -5 ? -5 : r == -6 ? -3 : -2;
        goto exit_path;
    }
    if (unreadable) {
        say_unreadable_config(*unreadable);
        result = 1;
        goto exit_path;
    }
    if (misc_cfg_paths(config_get(), &start_keys) != 0) {
        log_failure("Unable to locate CFG file path.");
        result = 1;
        goto exit_path;
    }
    if (misc_read_config(config_get()) != 0) {
        cfg_set_each_key(config_get()->cfg_path, start_keys);
        log_failure("Unable to get CFG values.");
        result = 1;
        goto exit_path;
    }
    warn_allowed_peers(*config_get());
    {
        const int machine_id = misc_machine_id(config_get(), &start_keys);
        cfg_set_each_key(config_get()->cfg_path, start_keys);
        // Without its identifier the agent is no machine the inventory knows:
        // an error, whether or not the start goes on.
        if (machine_id < 0) {
            log_failure("Unable to establish machine ID.");
            if (config_get()->AbortOnInitWhenError) {
                result = 1;
                goto exit_path;
            }
        }
    }
    if (auto hook = ready_hook.load()) hook();
    // A server that cannot be reached or turns the update down is a warning
    // (the next interval tries again), and an error where it ends the start;
    // the reason of each try goes at the same priority.
    if (const int level = config_get()->AbortOnInitWhenError ? LOG_FAILED : LOG_WARNING;
        config_get()->UpdateIPAtBootup == 1 && misc_update_ip(nullptr, level) < 0) {
        agent_log(LOG_NOTE | level, MSG_TEXT, "Unable to update remote server.");
        if (config_get()->AbortOnInitWhenError) {
            result = 1;
            goto exit_path;
        }
    }
    misc_remote_exec();
    misc_tick_start();

    {
        std::string connect_flag = fts_flag_path("CONNECT.FLG");
        if (!connect_flag.empty() && tool_is_locked(connect_flag)) {
            tool_lock(connect_flag, 0);
            st->set(AS_RECOVER);
        }
        // Each lock was just removed: a wait for it is bounded all the same.
        auto take = [](const std::string& flag) {
            tool_lock(flag, 0);
            if (tool_lock(flag, 1, 5000) == 0) return true;
            log_failure("Lock " + flag + " not taken (error " + std::to_string(plat::last_error()) + ").");
            return false;
        };
        std::string agent_flag = fts_flag_path("AGENT.FLG");
        if (!agent_flag.empty()) agent_locked = take(agent_flag);
        if (st->has(AS_RECOVER)) {
            std::string recover_flag = fts_flag_path("RECOVER.FLG");
            if (!recover_flag.empty()) take(recover_flag);
        }
    }
    fts_serving = true;
    // The host-name entries are looked up beside the loop, never before it.
    peer_names_start();
    result = accept_loop(st, stop);

exit_path:
    // A tick thread that would not end still uses the state: like a
    // connection thread that never ended, it keeps the state alive.
    bool tick_ended = misc_tick_stop() == 0;
    if (code == -5) return 1;
    if (agent_locked) tool_lock(fts_flag_path("AGENT.FLG"), 0);
    if (std::string recover = fts_flag_path("RECOVER.FLG"); !recover.empty()) tool_lock(recover, 0);
    peer_names_stop();
    if (st) threads_done = finish_connection_threads(stop.cut(), stop.cut_count());
    // One line for the stop, not an error for each connection it cut.
    if (const int cut = stop.cut_count(); cut > 0)
        log_notice("Stop: " + std::to_string(cut) + (cut == 1 ? " connection" : " connections") + " cut.");
    threads_done = threads_done && tick_ended;
    // With a connection thread that never ended, its record and the state
    // must outlive it: nothing it uses is freed.
    if (code != -1 && code != -3 && threads_done) agent_cleanup();
    // A thread still running may still log: its log stays as it is.
    if (threads_done) log_close();
    if ((st = agent_state_get())) {
        if (!st->nls_path.empty() && threads_done) log_close_catalogs();
        if (st->has(AS_SHUTDOWN) || st->has(AS_REBOOT)) mp_shutdown_system(st->has(AS_REBOOT) ? 1 : 0);
        if (code != -1 && threads_done) agent_state_destroy();
    }
    return result;
}
