#include "agent/services/address_update.h"

#include <cstdio>
#include <ctime>

#include "agent/base/config.h"
#include "agent/base/flag_file.h"
#include "agent/base/log.h"
#include "agent/base/state.h"
#include "agent/client/cli_stubs.h"
#include "agent/conn/connect.h"
#include "agent/conn/messages.h"
#include "agent/conn/registry.h"
#include "agent/transfer/file_transfer.h"
#include "platform/ascii.h"
#include "platform/file.h"
#include "platform/net.h"

namespace {

// The verdict file's lines as far as they count.
constexpr std::size_t kVerdictLine = 79;
constexpr std::size_t kVerdictMessage = 255;
constexpr char kSetIpScript[] = "set_ip.pl";
constexpr char kRemoteProgram[] = "agent_ex";
constexpr char kLocalVerdict[] = "local.ip";

// The run-time library's asctime text: "Www Mmm dd hh:mm:ss yyyy\n", with
// English names whatever the locale.
std::string asctime_text(const std::tm& tm) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* day = tm.tm_wday >= 0 && tm.tm_wday < 7 ? days[tm.tm_wday] : "???";
    const char* month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? months[tm.tm_mon] : "???";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", day, month, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, 1900 + tm.tm_year);
    return buf;
}

// The leading decimal number of a text (blanks and a sign first), saturating.
int64_t leading_number(const std::string& text) {
    std::size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    int64_t v = 0;
    constexpr int64_t cap = int64_t(1) << 60;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) v = v >= cap ? cap : v * 10 + (text[p] - '0');
    return negative ? -v : v;
}

// A connection to host at port with a fresh 5-second connect limit (a
// connect lowers the limit it is given); why it failed goes at level.
connection_record* connect_to(const std::string& host, int port, int level) {
    connect_limit limit{5, 0};
    return sock_connect_redirect_at(host, limit, port, level);
}

int agent_port() {
    agent_state* st = agent_state_get();
    return st ? st->tcp_port.load() : 6543;
}

// The goodbye exchange, which releases the record; a failed one leaves the
// record to be released here.
void end_connection(connection_record* c) {
    if (sock_close(c, 0) != 0) sock_release(c);
}

// One line of the verdict file as far as it is kept, read whole.
class LineTaker {
public:
    explicit LineTaker(std::size_t keep) : keep_(keep) {}
    void add(char c) {
        if (kept_.size() <= keep_) kept_.push_back(c);
        ++length_;
        last_ = c;
    }
    // A trailing carriage return is part of the line end, not of the text.
    std::string text() const {
        std::string t = kept_;
        if (length_ > 0 && last_ == '\r' && t.size() == length_) t.pop_back();
        if (t.size() > keep_) t.resize(keep_);
        return t;
    }
    std::size_t length() const { return length_; }

private:
    std::size_t keep_;
    std::string kept_;
    std::size_t length_ = 0;
    char last_ = 0;
};

struct Verdict {
    std::string first;
    std::string second;
    bool has_second = false;
};

// Reads the first two lines; false when the file cannot be opened.
bool read_verdict(const std::string& path, Verdict& out) {
    const int fd = plat::file_open(path, plat::OPEN_READ);
    if (fd < 0) return false;
    LineTaker first(kVerdictLine), second(kVerdictMessage);
    int line = 0;
    char buf[512];
    while (line < 2) {
        const long n = plat::file_read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long i = 0; i < n && line < 2; ++i) {
            if (buf[i] == '\n') {
                ++line;
                continue;
            }
            if (line == 0) {
                first.add(buf[i]);
            } else {
                second.add(buf[i]);
                out.has_second = true;
            }
        }
    }
    plat::file_close(fd);
    out.first = first.text();
    out.second = second.text();
    out.has_second = out.has_second && !out.second.empty();
    return true;
}

// The update through the distribution server: its script "set_ip.pl" learns
// the client's name and address and leaves a verdict file to fetch. The
// result code; message gets the failure's text. Why the server was not
// reached goes at failure_level.
int update_direct(config_record* cfg, std::string& message, int failure_level) {
    log_note("CONNECTING to remote server '" + cfg->DefaultServer + "'");
    connection_record* c = connect_to(cfg->DefaultServer, agent_port(), failure_level);
    if (!c) {
        message = "Can't connect to host: " + cfg->DefaultServer + "!";
        return -2;
    }

    std::string client = cfg->ClientObjectID.get();
    if (client.empty()) {
        auto host = plat::net::host_name();
        if (!host) {
            message = "Unable to determine client name: <UNKNOWN>!";
            sock_release(c);
            return -2;
        }
        client = host->substr(0, 64);
    }

    const auto own = plat::net::local_of(c->wire.socket);
    if (!own || own->kind != plat::net::family::ipv4) {
        message = "Can't determine IP address!";
        end_connection(c);
        return -5;
    }

    const std::string remote_name = client + ".ip";
    if (cli_execute(c, kSetIpScript, client + " " + plat::net::dotted(own->address) + " " + remote_name) < 0) {
        message = std::string("Can't execute remote script: ") + kSetIpScript;
        end_connection(c);
        return -1;
    }

    const std::string local = fts_flag_path(kLocalVerdict);
    if (cmd_get_remote_file(c, local.c_str(), remote_name.c_str(), 0) < 0) {
        message = "Can't retrieve file: " + remote_name + " on remote host " + cfg->DefaultServer;
        end_connection(c);
        return -3;
    }
    end_connection(c);

    Verdict verdict;
    if (!read_verdict(local, verdict)) {
        message = "Can't open file: " + local;
        return -3;
    }
    plat::remove_file(local);
    if (verdict.first == "OK") return 0;
    message = verdict.has_second ? verdict.second : "Remote script reported failure: '" + verdict.first + "'";
    return -4;
}

}  // namespace

int misc_fail_release(connection_record* conn, int result, const char* text, int level) {
    if (text) agent_log(LOG_NOTE | level, MSG_TEXT, text);
    if (conn) sock_release(conn);
    return result;
}

int misc_update_due(std::string& time_text, std::string& stamp_text) {
    const std::time_t now = std::time(nullptr);
    const int64_t minutes = int64_t(now) / 60;
    std::tm tm{};
    localtime_r(&now, &tm);
    time_text = asctime_text(tm);
    stamp_text = std::to_string(minutes);

    config_record* cfg = config_get();
    if (!cfg) return 0;
    std::string stamp_value;
    if (cfg_get_key(cfg->cfg_path, cfg->section, "UpdateIPStamp", stamp_value) != 0) return 0;
    const int64_t stamp = leading_number(stamp_value);
    // A stamp from the future (a clock once set ahead) must not hold the
    // updates back until that time comes.
    if (stamp > minutes) return 0;
    if (cfg->UpdateIPInterval > 0 && stamp + cfg->UpdateIPInterval - 1 >= minutes) return -1;
    return 0;
}

int misc_relay_login(const std::string& server, int port, int failure_level) {
    config_record* cfg = config_get();
    if (!cfg) return -1;
    auto fail = [&](connection_record* conn, const char* text) {
        return misc_fail_release(conn, -1, text, failure_level);
    };
    connection_record* c = connect_to(plat::ascii_lower(server), port, failure_level);
    if (!c) return fail(nullptr, "error connecting to KDLX");
    request_record r;
    r.clear(MSG_RELAY_LOGIN);
    r.set_name(cfg->ClientName);
    if (sock_send_request(c, r) < 0) return fail(c, "error sending login packet to KDLX");
    if (sock_recv_request(c, r) < 0) return fail(c, "error recieving login ack from KDLX");
    if (r.ok() == 0) return fail(c, "recieved FALSE ack from KDLX");
    end_connection(c);
    return 0;
}

int misc_update_ip(bool (*give_up)(), int failure_level) {
    config_record* cfg = config_get();
    if (!cfg) return -2;
    std::string time_text, stamp_text;
    if (misc_update_due(time_text, stamp_text) != 0) return 0;

    const int tries = cfg->UpdateIPTries > 0 ? cfg->UpdateIPTries : 1;
    int result = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        // At a stop the tick thread's connections are cut: every further try
        // would fail the same way.
        if (attempt > 0 && give_up && give_up()) break;
        std::string message;
        if (cfg->SynchronizationMode == "KDLX") {
            if (misc_relay_login(cfg->DefaultServer, RELAY_PORT, failure_level) < 0) {
                agent_log(LOG_NOTE | failure_level, MSG_TEXT, "Unable to login to KDLX.");
                result = -1;
            } else {
                log_note("LOGIN to KDLX Complete, Name=KDLX@" + plat::ascii_lower(cfg->DefaultServer));
                result = 0;
            }
        } else {
            result = update_direct(cfg, message, failure_level);
        }
        if (result == 0) {
            log_note("Update of client data to remote server complete.");
            // asctime's line end is no part of the date, and no file line
            // can hold it: the key reads the date without it either way.
            std::string date = time_text;
            while (!date.empty() && (date.back() == '\n' || date.back() == '\r')) date.pop_back();
            // One replacement of the file for the three: one wait for its
            // lock at most, and the three keys always agree.
            cfg_set_keys(cfg->cfg_path, cfg->section,
                         {{"LinkStatus", "GOOD"}, {"UpdateIPDate", date}, {"UpdateIPStamp", stamp_text}});
            return 0;
        }
        if (!message.empty()) agent_log(LOG_NOTE | failure_level, MSG_TEXT, message);
        cfg_set_key(cfg->cfg_path, cfg->section, "LinkStatus", "BAD");
    }
    return result;
}

int misc_remote_exec() {
    config_record* cfg = config_get();
    if (!cfg || cfg->CMDRemoteExec.empty() || (cfg->CMDRemoteExec[0] != 'S' && cfg->CMDRemoteExec[0] != 's'))
        return 0;
    log_note("CONNECTING to remote host '" + cfg->CMDRemoteHost + "'");
    // A remote command that fails never ends the start: a warning, always.
    connection_record* c = connect_to(cfg->CMDRemoteHost, agent_port(), LOG_WARNING);
    if (!c) {
        log_warning("Can't connect to host: " + cfg->CMDRemoteHost + "!");
        return -1;
    }
    const int ran = cli_execute(c, kRemoteProgram, cfg->CMDRemoteArgs);
    end_connection(c);
    if (ran < 0) {
        log_warning(std::string("Can't execute remote process '") + kRemoteProgram + "'");
        return -1;
    }
    log_note(std::string("Successfully executed remote process '") + kRemoteProgram + "'");
    cfg_set_key(cfg->cfg_path, cfg->section, "CMDRemoteExec", "COMPLETE");
    return 0;
}
