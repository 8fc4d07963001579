#include "agent/base/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>

#include "agent/base/config_peers.h"
#include "agent/base/log.h"
#include "agent/base/state.h"
#include "platform/ascii.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/text_lines.h"
#include "toollib/ini.h"
#include "toollib/peer_lines.h"

namespace {

constexpr std::size_t kTextField = 99;  // longest text a record field keeps
constexpr const char* kDrivePrefix = "c:";  // the drive of the agent's files

// How the agent takes a number key beyond its text.
struct number_bounds {
    // The least value the agent acts on: a lower one is taken as this one.
    int32_t least = std::numeric_limits<int32_t>::min();
    // The reader raises a lower value itself; otherwise the record keeps it
    // as read and its users take it as the least.
    bool raised = false;
    // Only the low 8 bits are kept.
    bool low_byte = false;
};

// The whole text is one decimal number, as written: a sign at most, digits,
// and nothing else but white space around them. Anything else still reads
// as its leading integer (0 when there is none), which is seldom what was
// meant.
bool whole_number(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number key's value not taken as written: the key, its text (cut when
// long) and the value the agent uses.
void warn_number(const char* key, const std::string& text, const std::string& why, int32_t used) {
    constexpr std::size_t kShown = 100;
    const std::string shown = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
    log_warning(std::string("Configuration value ") + key + " \"" + shown + "\" " + why + "; " +
                std::to_string(used) + " is used.");
}

// The reader works on one loaded copy of the file.
struct Reader {
    IniFile* file;
    const std::string& section;

    std::optional<std::string> get(const char* key) const {
        std::string v;
        if (file && ini_get_string(file, section, key, v)) return v;
        return std::nullopt;
    }

    // Text fields keep at most 99 characters.
    void text(std::string& field, const char* key, const std::optional<std::string>& v,
              const char* absent = "") const {
        if (!v) {
            field = absent;
            return;
        }
        field = *v;
        if (field.size() > kTextField) {
            field.resize(kTextField);
            log_warning(std::string("Configuration value ") + key + " is longer than 99 characters; cut to: " + field);
        }
    }

    void text(std::string& field, const char* key, const char* absent = "") const { text(field, key, get(key), absent); }

    // The leading integer of the value (0 when it has none, an empty value
    // too), as the reader has always taken it, with the reader's own
    // changes: only the low 8 bits, or a lower value raised to its least. A
    // number that does not fit keeps the default. The administrator learns
    // of each value not taken as written: a text that is not wholly a
    // number, or a value the agent changes, by the reader or where it is
    // used, is named with the value used.
    int32_t number(const char* key, int32_t absent, number_bounds b = {}) const {
        auto v = get(key);
        if (!v) return absent;
        int32_t n = 0;
        if (!ini_parse_int(*v, n)) {
            warn_number(key, *v, "is out of range", absent);
            return absent;
        }
        const int32_t kept = b.low_byte ? (n & 0xff) : b.raised ? std::max(n, b.least) : n;
        const int32_t used = std::max(kept, b.least);
        if (!whole_number(*v))
            warn_number(key, *v, "is not a number" + (n == used ? "" : " (it reads as " + std::to_string(n) + ")"),
                        used);
        else if (n < b.least)
            warn_number(key, *v, "is below " + std::to_string(b.least), used);
        else if (used != n)
            warn_number(key, *v, "is not within 0 to 255", used);
        return kept;
    }

    uint8_t flag(const char* key, char letter) const {
        auto v = get(key);
        return v && !v->empty() && plat::ascii_upper((*v)[0]) == letter ? 1 : 0;
    }
};

void read_client_name(config_record* cfg, const Reader& r) {
    auto v = r.get("ClientName");
    if (!v) {
        cfg->ClientName = "<UNKNOWN>";
        log_note(cfg->ClientName);
        return;
    }
    if (v->find("@h") != std::string::npos || v->find("@H") != std::string::npos) {
        std::optional<std::string> name;
        if (auto host = plat::net::host_name()) name = misc_host_client_name(*host);
        if (!name) {
            cfg->ClientName = "<UNKNOWN>";
            log_warning("** Could not determine CLIENTNAME (hostname) via Stack **");
            log_warning(cfg->ClientName);
            return;
        }
        r.text(cfg->ClientName, "ClientName", name);
    } else {
        r.text(cfg->ClientName, "ClientName", v);
    }
    log_note("Setting CLIENTNAME to: ");
    log_note(cfg->ClientName);
}

// Loads the agent's file to read it, as the INI library would, keeping
// every line that speaks of peers (as a load for a change keeps them, so
// that a write-back never erases an allowed peer the administrator wrote in
// a form the reader drops). nullptr with the last error when it cannot be read.
IniFile* load_agent_file(const std::string& path) {
    const std::string file = ini_path_of(path);
    const auto text = plat::file_read_all(file, std::numeric_limits<std::size_t>::max());
    if (!text) return nullptr;
    return ini_parse(path, *text, ini_line_speaks_of_peers);
}

// The name holds no file at all: some name on its way does not exist. A link
// whose target is missing (on a file system not mounted yet, say) is a name
// that exists: its file cannot be read, which is no missing file.
bool name_absent(const std::string& path) {
    const plat::ParsedPath parsed = plat::parse_path(ini_path_of(path));
    std::string prefix = std::string(1, parsed.drive) + ":";
    for (const std::string& component : parsed.components) {
        prefix += "\\" + component;
        const auto entry = plat::resolve_path(prefix, plat::RESOLVE_NOFOLLOW);
        if (!entry) return false;
        if (!entry->exists) return true;
        if (S_ISLNK(entry->st.st_mode)) {
            const auto target = plat::resolve_path(prefix);
            if (!target || !target->exists) return false;
        }
    }
    return false;
}

// A read that failed with "no such file" in either of its forms (the file,
// or a folder on its path) where the name truly holds nothing.
bool missing_file(const std::string& path, uint32_t e) {
    return (e == plat::ERR_FILE_NOT_FOUND || e == plat::ERR_PATH_NOT_FOUND) && name_absent(path);
}

// Why the agent's file cannot hold dir as the catalogue folder's value so
// that a load reads the same text back, or nullptr when it can.
const char* catalogue_dir_unrecordable(const std::string& section, const std::string& dir) {
    if (const char* why = ini_unwritable(section, "OperatingMsgCatDir", dir)) return why;
    const std::string line = "OperatingMsgCatDir=" + dir;
    std::string read = line;
    if (ini_trim(read) != line) return "the name ends in white space, which a load of the file strips";
    return nullptr;
}

}  // namespace

std::recursive_mutex& cfg_file_mutex() {
    static std::recursive_mutex m;
    return m;
}

std::optional<std::string> misc_host_client_name(const std::string& host) {
    auto canonical = plat::net::canonical_name(host);
    if (!canonical) return std::nullopt;
    std::string name = canonical->substr(0, canonical->find('.'));
    if (name.empty()) return std::nullopt;
    return name;
}

int init_config_defaults() {
    config_record* cfg = config_get();
    if (!cfg) return -1;
    // Everything back to its default but where the files are, which only
    // misc_cfg_paths sets.
    config_record fresh;
    fresh.cfg_path = cfg->cfg_path;
    fresh.catalogue_dir = cfg->catalogue_dir;
    fresh.section = cfg->section;
    fresh.id_path = cfg->id_path;
    *cfg = fresh;
    return 0;
}

std::string cfg_file_path() { return std::string(kDrivePrefix) + "\\etc" + "\\kveagent.cfg"; }

int misc_cfg_paths(config_record* cfg, std::vector<cfg_key>* start_keys) {
    cfg->section = "TCPIPAGENT";
    cfg->id_path = std::string(kDrivePrefix) + "\\kveid.tag";
    cfg->cfg_path = cfg_file_path();
    agent_state* state = agent_state_get();
    cfg->catalogue_dir = state ? state->nls_path : std::string();
    // The folder is the agent's to use as given, but not every name is the
    // file's to hold: a line end in it would start a line of its own (an
    // allowed peer, say), and white space at its end would be stripped by
    // the next load, so that the key never reads as set and is written again
    // at every start. Such a folder is named in the log, and the key keeps
    // whatever it held.
    if (const char* why = catalogue_dir_unrecordable(cfg->section, cfg->catalogue_dir)) {
        log_warning("The catalogue folder \"" + cfg->catalogue_dir + "\" is not recorded as OperatingMsgCatDir in " +
                    cfg->cfg_path + ": " + why);
        return 0;
    }
    // A missing file is no error: the key is simply not recorded.
    if (start_keys) start_keys->push_back({cfg->section, "OperatingMsgCatDir", cfg->catalogue_dir});
    else cfg_set_key(cfg->cfg_path, cfg->section, "OperatingMsgCatDir", cfg->catalogue_dir);
    return 0;
}

int misc_read_config(config_record* cfg) {
    std::lock_guard lock(cfg_file_mutex());
    IniFile* file = load_agent_file(cfg->cfg_path);
    // A file that is there but cannot be read is no empty file: its allowed
    // peers among its settings would all be taken as unset.
    if (!file && !missing_file(cfg->cfg_path, plat::last_error())) return -1;
    Reader r{file, cfg->section};

    // A wait of 0 seconds or less is one second where it is used (the
    // connections' framing, the bulk-stream layer).
    cfg->RPCCommPacketTimeout = r.number("RPCCommPacketTimeout", 600, {.least = 1});
    cfg->BDTCommPacketTimeout = r.number("BDTCommPacketTimeout", 600, {.least = 1});
    for (int i = 0; i < 100; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "%s%02d", "AllowedPeer", i);
        // Kept whole: a cut host name could name another host.
        cfg->AllowedPeer[std::size_t(i)] = r.get(key).value_or("");
    }
    note_unread_allowed_peers(file, cfg);
    cfg->DebugMode = uint8_t(r.number("DebugMode", 0, {.low_byte = true}));
    cfg->DebugLevel = uint8_t(r.number("DebugLevel", 0, {.low_byte = true}));
    cfg->RPCTimeout = r.number("RPCTimeout", 60);
    // The address update makes one try at least.
    cfg->UpdateIPTries = r.number("UpdateIPTries", 3, {.least = 1});
    cfg->UpdateIPInterval = r.number("UpdateIPInterval", 1440, {.least = 5, .raised = true});
    read_client_name(cfg, r);
    {
        auto id = r.get("NTClientObjectID");
        std::string client;
        r.text(client, id ? "NTClientObjectID" : "ClientObjectID", id ? id : r.get("ClientObjectID"));
        cfg->ClientObjectID.set(std::move(client));
    }
    r.text(cfg->CurrentWorkingDir, "CurrentWorkingDir");
    cfg->UpdateIPAtBootup = r.flag("UpdateIPAtBootup", 'Y');
    cfg->AutoUpdateIP = r.flag("AutoUpdateIP", 'Y');
    cfg->AlwaysUpdate = r.flag("AlwaysUpdate", 'Y');
    cfg->PeriodicMessagingAccess = r.flag("PeriodicMessagingAccess", 'D');
    cfg->AbortOnInitWhenError = r.flag("AbortOnInitWhenError", 'Y');
    r.text(cfg->DefaultServer, "DefaultServer", "<UNKNOWN>");
    r.text(cfg->SynchronizationMode, "SynchronizationMode");
    cfg->SynchronizationMode = plat::ascii_upper(cfg->SynchronizationMode);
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
    IniFile* file = load_agent_file(path);
    if (!file) return -1;
    int found = ini_get_string(file, section, key, out);
    file->flags &= ~INI_DIRTY;
    ini_free(file);
    return found ? 0 : -1;
}

bool cfg_set_key(const std::string& path, const std::string& section, const std::string& key,
                 const std::string& value) {
    return cfg_set_keys(path, section, {{key, value}});
}

namespace {

// "a, b": the names of keys, as the log names them.
template <class Keys, class Name>
std::string names_of(const Keys& keys, Name name) {
    std::string names;
    for (const auto& key : keys) names += (names.empty() ? "" : ", ") + name(key);
    return names;
}

// Loads the agent's file for a change of the keys named. Loaded for a
// change: the file's lock, which the tools that edit it take too, is held
// from this read to the replacement, so that a package script's edit and the
// agent's never undo each other. The agent waits for it only briefly:
// whoever holds it longer costs these keys this time, never a start or an
// answer. The file is never created here. Its layout is kept: a write-back
// leaves every line where and as the administrator wrote it, so that the
// line numbers the start-up warnings give are those an editor shows, before
// the start's own write-back and after it.
IniFile* load_for_change(const std::string& path, const std::string& names) {
    IniFile* file = ini_load(path, 0, ini_line_speaks_of_peers, plat::AGENT_LOCK_WAIT, true);
    if (!file) {
        const uint32_t e = plat::last_error();
        if (e == plat::ERR_LOCK_VIOLATION) {
            log_warning("Did not write " + names + " into " + path + ": another program held the file's lock for " +
                        std::to_string(plat::AGENT_LOCK_WAIT.count()) + " seconds");
        }
        plat::set_last_error(e);
    }
    return file;
}

// Writes the file back (when a key changed it) and releases it.
bool write_back(IniFile* file, const std::string& path, const std::string& names) {
    if (ini_free(file)) return true;
    uint32_t e = plat::last_error();
    log_failure("Could not write " + names + " into " + path + ": " + plat::error_text(e) + " (" + std::to_string(e) +
                ")");
    plat::set_last_error(e);
    return false;
}

// Releases the file without writing it back.
void drop(IniFile* file) {
    file->flags &= ~INI_DIRTY;
    ini_free(file);
}

}  // namespace

bool cfg_set_keys(const std::string& path, const std::string& section,
                  std::initializer_list<std::pair<std::string, std::string>> keys) {
    std::lock_guard lock(cfg_file_mutex());
    const std::string names = names_of(keys, [](const auto& key) { return key.first; });
    IniFile* file = load_for_change(path, names);
    if (!file) return false;
    // Every key must read back as given once the file is loaded again, or
    // none is written (the file cannot hold a line end; a load strips white
    // space at a line's end and reads "{...}" as a reference).
    for (const auto& [key, value] : keys) {
        std::string why;
        if (ini_set_exact(file, section, key, value, &why)) continue;
        log_warning("Did not write " + key + " into " + path + ": " + why);
        drop(file);
        plat::set_last_error(plat::ERR_INVALID_PARAMETER);
        return false;
    }
    return write_back(file, path, names);
}

bool cfg_set_each_key(const std::string& path, const std::vector<cfg_key>& keys) {
    if (keys.empty()) return true;
    std::lock_guard lock(cfg_file_mutex());
    IniFile* file = load_for_change(path, names_of(keys, [](const cfg_key& key) { return key.name; }));
    if (!file) return false;
    std::vector<cfg_key> taken;
    for (const cfg_key& key : keys) {
        // Tried first on a copy of the file as the keys before it left it: a
        // key that would not read back leaves the file it was tried on
        // changed and never to be written, and must cost the others nothing.
        std::string why;
        IniFile* trial = ini_parse(path, ini_text(file), ini_line_speaks_of_peers, true);
        const bool holds = trial && ini_set_exact(trial, key.section, key.name, key.value, &why);
        if (trial) drop(trial);
        if (holds && ini_set_exact(file, key.section, key.name, key.value, &why)) {
            taken.push_back(key);
            continue;
        }
        if (why.empty()) why = plat::error_text(plat::last_error());
        log_warning("Did not write " + key.name + " into " + path + ": " + why);
        // The file itself refused what its copy took: nothing of it is written.
        if (holds) {
            drop(file);
            plat::set_last_error(plat::ERR_INVALID_PARAMETER);
            return false;
        }
    }
    const bool all = taken.size() == keys.size();
    if (!write_back(file, path, names_of(taken, [](const cfg_key& key) { return key.name; }))) return false;
    if (!all) plat::set_last_error(plat::ERR_INVALID_PARAMETER);
    return all;
}

std::optional<std::string> cfg_unreadable(const std::string& path) {
    std::lock_guard lock(cfg_file_mutex());
    if (const auto text = plat::file_read_all(ini_path_of(path), std::numeric_limits<std::size_t>::max())) {
        if (!plat::utf16_text(*text)) return std::nullopt;
        return std::string("it is UTF-16 text (it begins with the byte-order mark ") +
               ((*text)[0] == '\xFF' ? "FF FE" : "FE FF") + "), which the agent does not read; save it as UTF-8";
    }
    const uint32_t e = plat::last_error();
    if (missing_file(path, e)) return std::nullopt;
    if (plat::is_directory(path)) return "a folder stands at its name";
    if (e == plat::ERR_FILE_NOT_FOUND || e == plat::ERR_PATH_NOT_FOUND) return "a link on its way leads to nothing";
    std::string why = "error " + std::to_string(e);
    if (const char* text = plat::error_text(e); *text) why.append(" (").append(text).append(")");
    return why;
}

bool cfg_set_client_object_id(config_record* cfg, const std::string& id) {
    std::lock_guard lock(cfg_file_mutex());
    if (!cfg_set_keys(cfg->cfg_path, cfg->section, {{"NTClientObjectID", id}, {"ClientObjectID", id}})) return false;
    cfg->ClientObjectID.set(id);
    return true;
}
