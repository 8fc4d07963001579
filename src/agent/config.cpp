/*
 * Fills the agent's configuration record. Defaults are set first, then the file path and section,
 * then every key is read from one loaded copy of the INI file. Text fields are cut to 99
 * characters, numbers fall back to their defaults, and yes/no fields are judged by their first
 * letter. Single-key reads and writes load, change and free the file under one process-wide
 * recursive mutex, so one thread's load-modify-write cannot drop another's change. misc_cfg_paths
 * must run before misc_read_config, because the reader loads whatever cfg_path and section name.
 */
#include "agent/config.h"

#include <cstdio>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/agent_log.h"
#include "agent/agent_state.h"
#include "platform/error.h"
#include "toollib/ini.h"

namespace {

constexpr int kLogText = 0x8002;  // free-form texts: level and message number
constexpr int kMsgText = 925;
constexpr std::size_t kTextField = 99;  // longest text a record field keeps

// Every message of this file goes out under the same level and message number, with the text as
// its only argument.
void log_text(const std::string& text) { agent_log(kLogText, kMsgText, text); }

// ASCII-only upper-casing that ignores the locale: 'y' becomes 'Y', and every other byte passes
// unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// The reader works on one loaded copy of the file.
struct Reader {
    // Null when the file failed to load; get then finds nothing, so every field takes its default.
    IniFile* file;
    // A reference: the Reader must not outlive the string it names, here the record's own section.
    const std::string& section;

    std::optional<std::string> get(const char* key) const {
        std::string v;
        if (file && ini_get_string(file, section, key, v)) return v;
        return std::nullopt;
    }

    // Text fields keep at most 99 characters.
    void text(std::string& field, const char* key, const std::optional<std::string>& v,
              const char* absent = "") const {
        // An absent value takes the given default, which is neither cut nor logged.
        if (!v) {
            field = absent;
            return;
        }
        field = *v;
        // A 120-character value keeps its first 99, and the warning shows the text as cut.
        if (field.size() > kTextField) {
            field.resize(kTextField);
            log_text(std::string("Configuration value ") + key + " is longer than 99 characters; cut to: " + field);
        }
    }

    void text(std::string& field, const char* key, const char* absent = "") const { text(field, key, get(key), absent); }

    // The leading integer of the value; a number that does not fit keeps the
    // default, with a warning.
    int32_t number(const char* key, int32_t absent) const {
        auto v = get(key);
        if (!v) return absent;
        int32_t n = 0;
        if (!ini_parse_int(*v, n)) {
            log_text(std::string("Configuration value ") + key + " is out of range: " + *v);
            return absent;
        }
        return n;
    }

    uint8_t flag(const char* key, char letter) const {
        auto v = get(key);
        // 1 only when the value's first character, upper-cased, equals letter: "yes" and "Y" give
        // 1 for 'Y'; a missing or empty value gives 0.
        return v && !v->empty() && upper((*v)[0]) == letter ? 1 : 0;
    }
};

// "@h" anywhere in the value, in either case, replaces the whole value with this host's short
// name. Otherwise the value is used as written. A missing key or a failed look-up leaves
// "<UNKNOWN>" and logs it.
void read_client_name(config_record* cfg, const Reader& r) {
    auto v = r.get("ClientName");
    if (!v) {
        cfg->ClientName = "<UNKNOWN>";
        log_text(cfg->ClientName);
        return;
    }
    if (v->find("@h") != std::string::npos || v->find("@H") != std::string::npos) {
        std::optional<std::string> name;
        // The buffer is zero-filled and gethostname gets one byte less than its size, so the last
        // byte stays NUL even when the name is cut.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) name = misc_host_client_name(host);
        if (!name) {
            cfg->ClientName = "<UNKNOWN>";
            log_text("** Could not determine CLIENTNAME (hostname) via Stack **\n");
            log_text(cfg->ClientName);
            return;
        }
        // The resolved name also goes through text, so it is cut to 99 characters, and any warning
        // names ClientName.
        r.text(cfg->ClientName, "ClientName", name);
    } else {
        r.text(cfg->ClientName, "ClientName", v);
    }
    log_text("Setting CLIENTNAME to: ");
    log_text(cfg->ClientName);
}

}  // namespace

std::recursive_mutex& cfg_file_mutex() {
    // A function-local static is built on first use with thread-safe initialisation, so callers
    // that run before main still get a constructed mutex.
    static std::recursive_mutex m;
    return m;
}

// Asks for IPv4 stream addresses with the canonical name and falls back to the given host when no
// canonical name comes back. It then keeps the text before the first dot: "build7.example.org"
// gives "build7". A name that starts with a dot leaves nothing, which gives nullopt.
std::optional<std::string> misc_host_client_name(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    std::string name = res->ai_canonname ? res->ai_canonname : host;
    // The canonical name points into res, so it is copied into name before res is freed.
    freeaddrinfo(res);
    // With no dot, find gives npos and substr keeps the whole name.
    name = name.substr(0, name.find('.'));
    if (name.empty()) return std::nullopt;
    return name;
}

// The values match the record's in-class initialisers, so a live record is reset, including the
// atomic transfer counters and all 100 peer slots. Paths, section and catalogue directory are left
// as they are.
int init_config_defaults() {
    config_record* cfg = config_get();
    if (!cfg) return -1;
    cfg->RPCTimeout = 60;
    cfg->UpdateIPTries = 3;
    cfg->UpdateIPInterval = 1440;
    cfg->AbortOnInitWhenError = 0;
    cfg->UpdateIPAtBootup = 0;
    cfg->PeriodicMessagingAccess = 0;
    cfg->AutoUpdateIP = 0;
    cfg->updated_once = 0;
    cfg->AlwaysUpdate = 0;
    cfg->DefaultServer = "<UNKNOWN>";
    cfg->CurrentWorkingDir.clear();
    cfg->ClientObjectID.clear();
    cfg->ClientName = "<UNKNOWN>";
    cfg->SynchronizationMode.clear();
    cfg->CMDRemoteExec.clear();
    cfg->CMDRemoteArgs.clear();
    cfg->CMDRemoteHost.clear();
    cfg->DebugMode = 0;
    cfg->DebugLevel = 0;
    cfg->received_bytes = 0;
    cfg->expected_bytes = 0;
    cfg->RPCCommPacketTimeout = 600;
    cfg->BDTCommPacketTimeout = 600;
    for (auto& peer : cfg->AllowedPeer) peer.clear();
    return 0;
}

int misc_cfg_paths(config_record* cfg) {
    cfg->section = "TCPIPAGENT";
    const std::string prefix = "c:";
    cfg->id_path = prefix + "\\kveid.tag";
    cfg->cfg_path = prefix + "\\etc" + "\\kveagent.cfg";
    agent_state* state = agent_state_get();
    // Empty when there is no agent state.
    cfg->catalogue_dir = state ? state->nls_path : std::string();
    // A missing file is no error: the key is simply not recorded.
    cfg_set_key(cfg->cfg_path, cfg->section, "OperatingMsgCatDir", cfg->catalogue_dir);
    // Returns 0 whatever the write gave.
    return 0;
}

int misc_read_config(config_record* cfg) {
    // Held across load and free, so no writer in another thread replaces the file in between.
    std::lock_guard lock(cfg_file_mutex());
    IniFile* file = ini_load(cfg->cfg_path, 0);
    Reader r{file, cfg->section};

    cfg->RPCCommPacketTimeout = r.number("RPCCommPacketTimeout", 600);
    cfg->BDTCommPacketTimeout = r.number("BDTCommPacketTimeout", 600);
    // Keys AllowedPeer00 through AllowedPeer99 fill the 100 slots in order. A missing key empties
    // its slot, so no value from an earlier read survives.
    for (int i = 0; i < 100; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "%s%02d", "AllowedPeer", i);
        // Kept whole: a cut host name could name another host.
        cfg->AllowedPeer[std::size_t(i)] = r.get(key).value_or("");
    }
    // Only the low byte is kept: 257 becomes 1 and -1 becomes 255.
    cfg->DebugMode = uint8_t(r.number("DebugMode", 0) & 0xff);
    cfg->DebugLevel = uint8_t(r.number("DebugLevel", 0) & 0xff);
    cfg->RPCTimeout = r.number("RPCTimeout", 60);
    cfg->UpdateIPTries = r.number("UpdateIPTries", 3);
    cfg->UpdateIPInterval = r.number("UpdateIPInterval", 1440);
    // Any value below 5, zero and negatives included, becomes 5 minutes.
    if (cfg->UpdateIPInterval < 5) cfg->UpdateIPInterval = 5;
    read_client_name(cfg, r);
    {
        auto id = r.get("NTClientObjectID");
        // NTClientObjectID wins when present, else ClientObjectID is used; a length warning names
        // whichever key supplied the value.
        r.text(cfg->ClientObjectID, id ? "NTClientObjectID" : "ClientObjectID", id ? id : r.get("ClientObjectID"));
    }
    r.text(cfg->CurrentWorkingDir, "CurrentWorkingDir");
    cfg->UpdateIPAtBootup = r.flag("UpdateIPAtBootup", 'Y');
    cfg->AutoUpdateIP = r.flag("AutoUpdateIP", 'Y');
    cfg->AlwaysUpdate = r.flag("AlwaysUpdate", 'Y');
    // Unlike the other flags, this one is set by a value starting with D or d.
    cfg->PeriodicMessagingAccess = r.flag("PeriodicMessagingAccess", 'D');
    cfg->AbortOnInitWhenError = r.flag("AbortOnInitWhenError", 'Y');
    // Only DefaultServer falls back to "<UNKNOWN>"; the other absent text fields become empty.
    r.text(cfg->DefaultServer, "DefaultServer", "<UNKNOWN>");
    r.text(cfg->SynchronizationMode, "SynchronizationMode");
    // Upper-cased after the 99-character cut.
    for (char& c : cfg->SynchronizationMode) c = upper(c);
    r.text(cfg->CMDRemoteHost, "CMDRemoteHost");
    r.text(cfg->CMDRemoteExec, "CMDRemoteExec");
    r.text(cfg->CMDRemoteArgs, "CMDRemoteArgs");

    // Only read: nothing was changed, so nothing is written back.
    if (file) file->flags &= ~INI_DIRTY;
    ini_free(file);
    return 0;
}

int cfg_get_key(const std::string& path, const std::string& section, const std::string& key, std::string& out) {
    std::lock_guard lock(cfg_file_mutex());
    out.clear();
    IniFile* file = ini_load(path, 0);
    if (!file) return -1;
    int found = ini_get_string(file, section, key, out);
    // Clearing the dirty flag means freeing the file never writes it back.
    file->flags &= ~INI_DIRTY;
    ini_free(file);
    return found ? 0 : -1;
}

bool cfg_set_key(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value) {
    return cfg_set_keys(path, section, {{key, value}});
}

bool cfg_set_keys(const std::string& path, const std::string& section,
                  std::initializer_list<std::pair<std::string, std::string>> keys) {
    std::lock_guard lock(cfg_file_mutex());
    IniFile* file = ini_load(path, 0);  // never creates the file
    if (!file) return false;
    std::string names;
    for (const auto& [key, value] : keys) {
        ini_set(file, section, key, value);
        // Builds "a, b" for the failure message.
        names += (names.empty() ? "" : ", ") + key;
    }
    // A false from ini_free counts as a failed write. The error is read before logging and set
    // again afterwards, so the caller sees the write's error rather than one left by logging.
    if (!ini_free(file)) {
        uint32_t e = plat::last_error();
        log_text("Could not write " + names + " into " + path + ": " + plat::error_text(e) + " (" +
                 std::to_string(e) + ")");
        plat::set_last_error(e);
        return false;
    }
    return true;
}
