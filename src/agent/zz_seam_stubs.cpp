// Temporary stand-ins until state, log, configuration and program runs land; delete on merge.
//
// Each definition below is the smallest plausible behaviour of a routine that
// another part of the agent provides, so that the agent links and runs.
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "agent/agent_log.h"
#include "agent/agent_state.h"
#include "agent/config.h"
#include "agent/mp_platform.h"
#include "agent/request_loop.h"
#include "platform/env.h"
#include "platform/path.h"
#include "toollib/toollib.h"

extern char** environ;

// ---- state ---------------------------------------------------------------
namespace {
agent_state* g_state = nullptr;
config_record* g_config = nullptr;
}  // namespace

agent_state* agent_state_create() {
    if (g_state) return g_state;
    g_state = new agent_state;
    if (!g_config) g_config = new config_record;
    counted_use_counter(&g_state->allocated_bytes, true);
    return g_state;
}
agent_state* agent_state_get() { return g_state; }
void agent_state_destroy() {
    counted_use_counter(nullptr, false);
    delete g_state;
    g_state = nullptr;
    delete g_config;
    g_config = nullptr;
}
int mp_net_cleanup(int) { return 0; }

// ---- configuration ---------------------------------------------------------
config_record* config_get() { return g_config; }
int init_config_defaults() { return g_config ? 0 : -1; }
int misc_cfg_paths(config_record* cfg) {
    cfg->cfg_path = "c:\\etc\\kveagent.cfg";
    cfg->section = "TCPIPAGENT";
    cfg->id_path = "c:\\kveid.tag";
    return 0;
}
int misc_read_config(config_record* cfg) {
    auto native = plat::native_path(cfg->cfg_path);
    if (!native) return 0;
    std::ifstream in(*native);
    std::string line;
    bool in_section = false;
    auto lower = [](std::string s) {
        for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            in_section = lower(line) == "[" + lower(cfg->section) + "]";
            continue;
        }
        auto eq = line.find('=');
        if (!in_section || eq == std::string::npos) continue;
        std::string key = lower(line.substr(0, eq)), value = line.substr(eq + 1);
        if (key == "clientname") cfg->ClientName = value;
        else if (key == "rpccommpackettimeout") cfg->RPCCommPacketTimeout = std::atoi(value.c_str());
        else if (key == "bdtcommpackettimeout") cfg->BDTCommPacketTimeout = std::atoi(value.c_str());
        else if (key == "rpctimeout") cfg->RPCTimeout = std::atoi(value.c_str());
        else if (key == "abortoninitwhenerror") cfg->AbortOnInitWhenError = uint8_t(std::atoi(value.c_str()));
        else if (key.rfind("allowedpeer", 0) == 0 && key.size() == 13) {
            int n = std::atoi(key.c_str() + 11);
            if (n >= 0 && n < 100) cfg->AllowedPeer[std::size_t(n)] = value;
        }
    }
    return 0;
}

// ---- log -----------------------------------------------------------------
namespace {
std::mutex g_log_mutex;
std::string g_log_native;  // "" = standard output
thread_local std::string g_literals[256];

std::string render(int msgno, std::span<const LogArg> args) {
    std::ostringstream os;
    if (msgno >= 256 && msgno < 512) os << g_literals[msgno & 0xff];
    else os << "[" << msgno << "]";
    for (const LogArg& a : args) {
        os << ' ';
        switch (a.kind()) {
        case LogArg::Int: os << a.i(); break;
        case LogArg::Uint: os << a.u(); break;
        case LogArg::Double: os << a.d(); break;
        case LogArg::Text: os << a.s(); break;
        }
    }
    return os.str();
}

void write_line(const std::string& text) {
    std::time_t t = std::time(nullptr);
    char stamp[64] = {};
    std::tm tmv{};
    localtime_r(&t, &tmv);
    std::strftime(stamp, sizeof stamp, "%c", &tmv);
    std::lock_guard lk(g_log_mutex);
    std::FILE* f = g_log_native.empty() ? stdout : std::fopen(g_log_native.c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s : %s\n", stamp, text.c_str());
    if (f == stdout) std::fflush(f);
    else std::fclose(f);
}
}  // namespace

void agent_log_args(int, int msgno, std::span<const LogArg> args) { write_line(render(msgno, args)); }
void log_error(int error, int msgno) {
    const LogArg a[] = {LogArg(error)};
    write_line(render(msgno, a) + " (error)");
}
int log_open(const char* path) {
    g_log_native.clear();
    if (path && *path) {
        auto n = plat::native_path(path);
        if (n) {
            g_log_native = *n;
            std::remove(g_log_native.c_str());
        }
    }
    return 0;
}
void log_close() { g_log_native.clear(); }
int log_literal(std::string_view text, int number) {
    g_literals[number & 0xff] = std::string(text);
    return number;
}
std::string log_message_text(int msgno) { return "[" + std::to_string(msgno) + "]"; }
int log_find_catalogs() { return 0; }
int log_close_catalogs() { return 0; }
void log_op_done(int a, int b) { write_line(render(a, {}) + " " + render(b, {})); }

// ---- platform part -----------------------------------------------------------
int mp_net_startup() { return 0; }
int mp_shutdown_system(int reboot) {
    auto cmd = plat::env_get(reboot ? "KVE_REBOOT_COMMAND" : "KVE_SHUTDOWN_COMMAND");
    if (!cmd) return -1;
    std::istringstream is(*cmd);
    std::vector<std::string> words;
    for (std::string w; is >> w;) words.push_back(w);
    if (words.empty()) return -1;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return 0;
}
int misc_machine_id() { return 0; }
void misc_add_received(int32_t) {}
void misc_reset_received() {}
void misc_reset_expected() {}
int misc_tick_start() { return 0; }
void misc_tick_stop() {}
int misc_update_ip() { return 0; }
int misc_remote_exec() { return 0; }

// ---- handlers of later work: unknown commands until they land -------------------
int cmd_recv_file(connection_record* c, request_record* r, int32_t) { return fts_unknown_command(c, r); }
int cmd_send_file(connection_record* c, const std::string&, const std::string&, int32_t) {
    request_record r;
    return fts_unknown_command(c, &r);
}
#define KVE_STAND_IN(name) \
    int32_t name(connection_record* c, request_record* r) { return fts_unknown_command(c, r); }
KVE_STAND_IN(srv_execute)
KVE_STAND_IN(srv_remove)
KVE_STAND_IN(srv_chmod)
KVE_STAND_IN(srv_log_message)
KVE_STAND_IN(srv_stat)
KVE_STAND_IN(srv_ping)
KVE_STAND_IN(srv_temp_name)
KVE_STAND_IN(srv_dir_list)
KVE_STAND_IN(srv_mkdir)
KVE_STAND_IN(srv_system_info)
KVE_STAND_IN(srv_get_machine_id)
KVE_STAND_IN(srv_set_client_object_id)
KVE_STAND_IN(KOVALrecv_fpstream)
#undef KVE_STAND_IN
