// The registry on SQLite. Several processes use the store at once: the
// database runs in write-ahead-log mode with a busy time-out, and every change
// is one IMMEDIATE transaction, so concurrent writers queue instead of failing
// or losing each other's work. A caller that must read and then write without
// anyone slipping in between holds a RegWriteTransaction around its calls;
// each call inside it is then a savepoint of that transaction.
#include "platform/ascii.h"
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/env.h"
#include "platform/error.h"
#include "platform/logon.h"

namespace plat {

namespace {

constexpr const char* kDefaultPath = "/var/lib/kve/registry.db";
constexpr int kBusyTimeoutMs = 60000;
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

struct RootName {
    reg_key key;
    const char* name;
};
constexpr RootName kRoots[] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},   {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"}, {HKEY_USERS, "HKEY_USERS"},
    {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
};

std::string lower(std::string_view s) { return ascii_lower(s); }

// Prepared statements of the open connection, by their text (every statement
// is a literal, so its address names it). A listing runs the same few
// statements once per entry: parsing them again each time would cost more
// than running them.
struct CachedStmt {
    sqlite3_stmt* st = nullptr;
    bool busy = false;  // handed out; a second user of the same text gets its own
};
std::map<const char*, CachedStmt> g_stmts;

// Forgets the cached statements; finalizes them when they belong to this
// process's connection (a child after fork() must leave its parent's alone).
void drop_statements(bool finalize) {
    if (finalize)
        for (auto& [sql, c] : g_stmts) sqlite3_finalize(c.st);
    g_stmts.clear();
}

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) {
        auto& cached = g_stmts[sql];
        if (!cached.busy) {
            if (!cached.st) sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cached.st, nullptr);
            cache_ = &cached;
            cached.busy = cached.st != nullptr;
            st_ = cached.st;
        } else {
            sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
        }
        ok_ = st_ != nullptr;
    }
    ~Stmt() {
        if (cache_ && st_) {
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
            cache_->busy = false;
        } else {
            sqlite3_finalize(st_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return ok_; }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bind(int i, std::string_view s) {
        sqlite3_bind_text(st_, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind_blob(int i, std::span<const uint8_t> b) {
        sqlite3_bind_blob(st_, i, b.empty() ? "" : static_cast<const void*>(b.data()), int(b.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    int step() { return sqlite3_step(st_); }
    int64_t col_int(int i) { return sqlite3_column_int64(st_, i); }
    std::string col_text(int i) {
        const void* p = sqlite3_column_blob(st_, i);
        int n = sqlite3_column_bytes(st_, i);
        return p ? std::string(static_cast<const char*>(p), std::size_t(n)) : std::string();
    }
    std::vector<uint8_t> col_blob(int i) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
        int n = sqlite3_column_bytes(st_, i);
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }

private:
    sqlite3_stmt* st_ = nullptr;
    CachedStmt* cache_ = nullptr;
    bool ok_ = false;
};

// One connection per process, used by one thread at a time. Recursive, so that
// a RegWriteTransaction can hold it across the calls made inside it.
std::recursive_mutex g_mu;
sqlite3* g_db = nullptr;
std::string g_db_path;
pid_t g_db_pid = 0;
std::map<reg_key, int64_t> g_handles;  // open key handle -> key row

// Where the last enumeration step of a handle stopped, so that the next index
// continues from that row instead of counting past every row before it.
struct EnumCursor {
    uint32_t next = 0;  // the index the cursor stands at
    int64_t id = 0;     // values: the last row's id
    std::string lname;  // subkeys: the last row's folded name
};
std::map<reg_key, EnumCursor> g_key_cursors, g_value_cursors;
reg_key g_next_handle = 1;

bool exec(const char* sql) { return sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

void forget_handles() {
    g_handles.clear();
    g_key_cursors.clear();
    g_value_cursors.clear();
}

// Transactions: BEGIN IMMEDIATE, or inside one already open (a
// RegWriteTransaction) a savepoint of that one.
bool begin_txn(bool& nested) {
    nested = g_db && !sqlite3_get_autocommit(g_db);
    return exec(nested ? "SAVEPOINT kve_step" : "BEGIN IMMEDIATE");
}
// A COMMIT that fails (busy) leaves the transaction open; the owner then
// rolls it back so no writer is wedged behind it.
bool commit_txn(bool nested) { return exec(nested ? "RELEASE kve_step" : "COMMIT"); }
void rollback_txn(bool nested) { exec(nested ? "ROLLBACK TO kve_step; RELEASE kve_step" : "ROLLBACK"); }

// A transaction that rolls back unless committed.
class Txn {
public:
    Txn() { ok_ = begin_txn(nested_); }
    ~Txn() {
        if (ok_ && !done_) rollback_txn(nested_);
    }
    bool ok() const { return ok_; }
    bool commit() { return done_ = commit_txn(nested_); }

private:
    bool ok_ = false, done_ = false, nested_ = false;
};

bool key_exists(int64_t id) {
    Stmt s(g_db, "SELECT 1 FROM reg_keys WHERE id = ?");
    return s.ok() && s.bind(1, id).step() == SQLITE_ROW;
}

uint32_t root_id(const char* name, int64_t& id) {
    Stmt s(g_db, "SELECT id FROM reg_keys WHERE parent = 0 AND lname = ?");
    if (!s.ok() || s.bind(1, lower(name)).step() != SQLITE_ROW) return ERR_REGISTRY_IO_FAILED;
    id = s.col_int(0);
    return ERR_SUCCESS;
}

// The key row behind a handle, or an error code.
uint32_t resolve(reg_key key, int64_t& id) {
    for (const auto& r : kRoots)
        if (r.key == key) return root_id(r.name, id);
    auto it = g_handles.find(key);
    if (it == g_handles.end()) return ERR_INVALID_HANDLE;
    if (!key_exists(it->second)) return ERR_KEY_DELETED;
    id = it->second;
    return ERR_SUCCESS;
}

// Splits a key path at '\'; empty components (doubled, leading or trailing
// separators) drop out.
std::optional<std::vector<std::string_view>> split(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty()) {
            if (part.size() > kMaxKeyName) return std::nullopt;
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

uint32_t find_child(int64_t parent, std::string_view name, int64_t& id) {
    Stmt s(g_db, "SELECT id FROM reg_keys WHERE parent = ? AND lname = ?");
    if (!s.ok()) return ERR_REGISTRY_IO_FAILED;
    int rc = s.bind(1, parent).bind(2, lower(name)).step();
    if (rc == SQLITE_DONE) return ERR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return ERR_REGISTRY_IO_FAILED;
    id = s.col_int(0);
    return ERR_SUCCESS;
}

uint32_t walk(int64_t from, std::string_view subkey, int64_t& id) {
    auto parts = split(subkey);
    if (!parts) return ERR_INVALID_PARAMETER;
    id = from;
    for (auto part : *parts)
        if (uint32_t rc = find_child(id, part, id)) return rc;
    return ERR_SUCCESS;
}

// Walks down from a key, making every component that is missing. Runs inside
// the caller's transaction.
uint32_t create_path(int64_t from, const std::vector<std::string_view>& parts, int64_t& id, bool* made) {
    id = from;
    if (made) *made = false;
    for (auto part : parts) {
        int64_t child;
        uint32_t rc = find_child(id, part, child);
        if (rc == ERR_FILE_NOT_FOUND) {
            Stmt s(g_db, "INSERT INTO reg_keys(parent, name, lname) VALUES(?, ?, ?)");
            if (!s.ok() || s.bind(1, id).bind(2, part).bind(3, lower(part)).step() != SQLITE_DONE)
                return ERR_REGISTRY_IO_FAILED;
            child = sqlite3_last_insert_rowid(g_db);
            if (made) *made = true;
        } else if (rc) {
            return rc;
        } else if (made) {
            *made = false;
        }
        id = child;
    }
    return ERR_SUCCESS;
}

// Creates or replaces a value of a key row; a replaced value keeps its place.
// Runs inside the caller's transaction.
uint32_t put_value(int64_t id, std::string_view name, uint32_t type, std::span<const uint8_t> data) {
    {
        Stmt u(g_db, "UPDATE reg_values SET type = ?, data = ? WHERE key = ? AND lname = ?");
        if (!u.ok()) return ERR_REGISTRY_IO_FAILED;
        u.bind(1, int64_t(type)).bind_blob(2, data).bind(3, id).bind(4, lower(name));
        if (u.step() != SQLITE_DONE) return ERR_REGISTRY_IO_FAILED;
    }
    if (sqlite3_changes(g_db) != 0) return ERR_SUCCESS;
    Stmt s(g_db, "INSERT INTO reg_values(key, name, lname, type, data) VALUES(?, ?, ?, ?, ?)");
    if (!s.ok()) return ERR_REGISTRY_IO_FAILED;
    s.bind(1, id).bind(2, name).bind(3, lower(name)).bind(4, int64_t(type)).bind_blob(5, data);
    return s.step() == SQLITE_DONE ? ERR_SUCCESS : ERR_REGISTRY_IO_FAILED;
}

// What a freshly installed NT machine holds and the tools rely on: the
// current control set (envgrow reads it to find the system path), that
// set's system path, and the default user's profile key.
bool seed_fresh_store() {
    struct SeedValue {
        const char* root;
        const char* key;
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    const SeedValue seeds[] = {
        {"HKEY_LOCAL_MACHINE", "SYSTEM\\Select", "Current", REG_DWORD, reg_dword_bytes(1)},
        {"HKEY_LOCAL_MACHINE", "SYSTEM\\ControlSet001\\Control\\Session Manager\\Environment", "Path",
         REG_EXPAND_SZ, reg_sz_bytes("%SystemRoot%\\system32;%SystemRoot%")},
        {"HKEY_USERS", ".DEFAULT", nullptr, 0, {}},
    };
    for (const auto& seed : seeds) {
        int64_t id;
        auto parts = split(seed.key);
        if (!parts || root_id(seed.root, id) || create_path(id, *parts, id, nullptr)) return false;
        if (seed.name && put_value(id, seed.name, seed.type, seed.data)) return false;
    }
    return true;
}

bool table_exists(const char* name) {
    Stmt s(g_db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    return s.ok() && s.bind(1, std::string_view(name)).step() == SQLITE_ROW;
}

// Everything the store needs is in place: no write transaction is needed to
// open it (a tool run opens the store once and does a single thing).
bool store_ready() {
    Stmt s(g_db,
           "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN"
           " ('reg_keys', 'reg_values', 'reg_values_by_key')) = 3"
           " AND (SELECT count(*) FROM reg_keys WHERE parent = 0) = ?");
    return s.ok() && s.bind(1, int64_t(std::size(kRoots))).step() == SQLITE_ROW && s.col_int(0) == 1;
}

// Ends this process's use of the connection. A child after fork() leaves its
// parent's connection alone and later opens its own.
void close_db() {
    bool ours = g_db && g_db_pid == ::getpid();
    drop_statements(ours);
    if (ours) sqlite3_close(g_db);
    g_db = nullptr;
    forget_handles();
}

// A process that ends with the store open leaves the write-ahead log behind,
// and the next one to open the store must read all of it back first. Closing
// at exit folds the log into the database while this is the last user.
void close_at_exit() {
    std::lock_guard lock(g_mu);
    close_db();
}

// Switching a store to write-ahead logging needs the database to itself for
// a moment, and SQLite answers "busy" at once, without its busy handler,
// while another process opens the same new store. Retry within the same
// bound the busy time-out gives every other statement.
bool enter_wal_mode() {
    for (int waited_ms = 0;; waited_ms += 5) {
        int rc = sqlite3_exec(g_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) return true;
        if ((rc & 0xFF) != SQLITE_BUSY || waited_ms >= kBusyTimeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What package scripts keep in the registry is nobody else's business: a
// folder made for the store is root's alone (0700), and so is a new database
// file (0600; SQLite gives its log files the database's mode). A folder or
// file that exists keeps the mode it has.
void make_private_store(const std::filesystem::path& p) {
    std::error_code ec;
    if (p.has_parent_path() && !std::filesystem::exists(p.parent_path(), ec)) {
        const std::filesystem::path folder = p.parent_path();
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
        ::mkdir(folder.c_str(), 0700);
    }
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

uint32_t ensure_db() {
    std::string path = env_get("KVE_REGISTRY").value_or(kDefaultPath);
    if (path.empty()) path = kDefaultPath;
    if (g_db && g_db_pid == ::getpid() && g_db_path == path) return ERR_SUCCESS;
    close_db();
    make_private_store(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return rc == SQLITE_CANTOPEN ? ERR_ACCESS_DENIED : ERR_REGISTRY_IO_FAILED;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    g_db = db;
    g_db_path = path;
    g_db_pid = ::getpid();
    static const bool close_registered = (std::atexit(close_at_exit), true);
    (void)close_registered;
    bool ok = enter_wal_mode() && exec("PRAGMA synchronous=NORMAL");
    if (ok && !store_ready()) {
        // Key ids are AUTOINCREMENT: a deleted key's id is never given to a
        // new key, so a handle still open on it (here or in another process)
        // finds it gone instead of reaching the newcomer. The index on a
        // value's key keeps the values of one key in the order they were made.
        Txn t;
        bool fresh = !table_exists("reg_keys");
        ok = t.ok() &&
             exec("CREATE TABLE IF NOT EXISTS reg_keys("
                  " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL,"
                  " lname TEXT NOT NULL, UNIQUE(parent, lname))") &&
             exec("CREATE TABLE IF NOT EXISTS reg_values("
                  " id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name TEXT NOT NULL,"
                  " lname TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, lname))") &&
             exec("CREATE INDEX IF NOT EXISTS reg_values_by_key ON reg_values(key)");
        for (const auto& r : kRoots) {
            if (!ok) break;
            Stmt s(g_db, "INSERT OR IGNORE INTO reg_keys(parent, name, lname) VALUES(0, ?, ?)");
            ok = s.ok() && s.bind(1, r.name).bind(2, lower(r.name)).step() == SQLITE_DONE;
        }
        if (ok && fresh) ok = seed_fresh_store();
        ok = ok && t.commit();
    }
    if (!ok) {
        close_db();
        return ERR_REGISTRY_IO_FAILED;
    }
    return ERR_SUCCESS;
}

reg_key new_handle(int64_t id) {
    while (g_handles.count(g_next_handle) || g_next_handle == 0 || g_next_handle >= 0x80000000u)
        g_next_handle = g_next_handle >= 0x80000000u ? 1 : g_next_handle + 1;
    reg_key h = g_next_handle++;
    g_handles[h] = id;
    return h;
}

bool valid_value_name(std::string_view name) { return name.size() <= kMaxValueName; }

// HKEY_USERS lists, beside its stored keys, one key for each logged-on user
// (listed only: it cannot be opened); a stored key of the same name is listed
// once. nullopt for any other key.
std::optional<std::vector<std::string>> users_subkeys(int64_t id, uint32_t& rc) {
    rc = ERR_SUCCESS;
    int64_t users;
    if (resolve(HKEY_USERS, users) || users != id) return std::nullopt;
    std::vector<std::string> names;
    Stmt s(g_db, "SELECT name FROM reg_keys WHERE parent = ? ORDER BY lname, id");
    if (!s.ok()) {
        rc = ERR_REGISTRY_IO_FAILED;
        return names;
    }
    s.bind(1, id);
    int step;
    while ((step = s.step()) == SQLITE_ROW) names.push_back(s.col_text(0));
    if (step != SQLITE_DONE) rc = ERR_REGISTRY_IO_FAILED;
    for (auto& user : logged_on_users()) {
        if (user.size() > kMaxKeyName || user.find('\\') != std::string::npos) continue;
        std::string l = lower(user);
        if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return lower(n) == l; }))
            names.push_back(std::move(user));
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    return names;
}

// Every call on a key starts alike: the lock held, the store open, the key
// resolved to its row. A look-up runs body(id) so; a change runs it inside
// one transaction, which commits only when body succeeded.
template <class Body>
uint32_t look_up_key(reg_key key, Body body) {
    std::lock_guard lock(g_mu);
    if (uint32_t rc = ensure_db()) return rc;
    int64_t id;
    if (uint32_t rc = resolve(key, id)) return rc;
    return body(id);
}

template <class Body>
uint32_t change_key(reg_key key, Body body) {
    std::lock_guard lock(g_mu);
    if (uint32_t rc = ensure_db()) return rc;
    Txn t;
    if (!t.ok()) return ERR_REGISTRY_IO_FAILED;
    int64_t id;
    if (uint32_t rc = resolve(key, id)) return rc;
    if (uint32_t rc = body(id)) return rc;
    return t.commit() ? ERR_SUCCESS : ERR_REGISTRY_IO_FAILED;
}

}  // namespace

uint32_t reg_open_key(reg_key parent, std::string_view subkey, reg_key& out) {
    return look_up_key(parent, [&](int64_t id) {
        if (uint32_t rc = walk(id, subkey, id)) return rc;
        out = new_handle(id);
        return ERR_SUCCESS;
    });
}

uint32_t reg_create_key(reg_key parent, std::string_view subkey, reg_key& out, bool* created) {
    auto parts = split(subkey);
    if (!parts) return ERR_INVALID_PARAMETER;
    bool made = false;
    int64_t key = 0;
    if (uint32_t rc = change_key(parent, [&](int64_t id) { return create_path(id, *parts, key, &made); })) return rc;
    if (created) *created = made;
    std::lock_guard lock(g_mu);
    out = new_handle(key);
    return ERR_SUCCESS;
}

uint32_t reg_close_key(reg_key key) {
    std::lock_guard lock(g_mu);
    g_key_cursors.erase(key);
    g_value_cursors.erase(key);
    for (const auto& r : kRoots)
        if (r.key == key) return ERR_SUCCESS;
    return g_handles.erase(key) ? ERR_SUCCESS : ERR_INVALID_HANDLE;
}

uint32_t reg_query_value(reg_key key, std::string_view name, uint32_t& type, std::vector<uint8_t>& data) {
    return look_up_key(key, [&](int64_t id) {
        Stmt s(g_db, "SELECT type, data FROM reg_values WHERE key = ? AND lname = ?");
        if (!s.ok()) return ERR_REGISTRY_IO_FAILED;
        int rc = s.bind(1, id).bind(2, lower(name)).step();
        if (rc == SQLITE_DONE) return ERR_FILE_NOT_FOUND;
        if (rc != SQLITE_ROW) return ERR_REGISTRY_IO_FAILED;
        type = uint32_t(s.col_int(0));
        data = s.col_blob(1);
        return ERR_SUCCESS;
    });
}

uint32_t reg_query_value(reg_key key, std::string_view name, uint32_t* type, void* data, uint32_t* size) {
    if (data && !size) return ERR_INVALID_PARAMETER;
    uint32_t t = 0;
    std::vector<uint8_t> bytes;
    if (uint32_t rc = reg_query_value(key, name, t, bytes)) return rc;
    if (type) *type = t;
    uint32_t need = uint32_t(bytes.size());
    if (!size) return ERR_SUCCESS;
    uint32_t room = *size;
    *size = need;
    if (!data) return ERR_SUCCESS;
    if (room < need) return ERR_MORE_DATA;
    if (need) std::memcpy(data, bytes.data(), need);
    return ERR_SUCCESS;
}

uint32_t reg_set_value(reg_key key, std::string_view name, uint32_t type, std::span<const uint8_t> data) {
    if (!valid_value_name(name) || data.size() > 0x7fffffff) return ERR_INVALID_PARAMETER;
    return change_key(key, [&](int64_t id) { return put_value(id, name, type, data); });
}

uint32_t reg_delete_value(reg_key key, std::string_view name) {
    return change_key(key, [&](int64_t id) {
        Stmt s(g_db, "DELETE FROM reg_values WHERE key = ? AND lname = ?");
        if (!s.ok() || s.bind(1, id).bind(2, lower(name)).step() != SQLITE_DONE) return ERR_REGISTRY_IO_FAILED;
        return sqlite3_changes(g_db) == 0 ? ERR_FILE_NOT_FOUND : ERR_SUCCESS;
    });
}

uint32_t reg_delete_key(reg_key parent, std::string_view subkey) {
    auto parts = split(subkey);
    if (!parts) return ERR_INVALID_PARAMETER;
    if (parts->empty()) return ERR_ACCESS_DENIED;  // never the key itself or a root
    return change_key(parent, [&](int64_t id) {
        if (uint32_t rc = walk(id, subkey, id)) return rc;
        {
            Stmt c(g_db, "SELECT 1 FROM reg_keys WHERE parent = ? LIMIT 1");
            if (!c.ok()) return ERR_REGISTRY_IO_FAILED;
            if (c.bind(1, id).step() == SQLITE_ROW) return ERR_ACCESS_DENIED;
        }
        Stmt v(g_db, "DELETE FROM reg_values WHERE key = ?");
        Stmt k(g_db, "DELETE FROM reg_keys WHERE id = ?");
        if (!v.ok() || !k.ok() || v.bind(1, id).step() != SQLITE_DONE || k.bind(1, id).step() != SQLITE_DONE)
            return ERR_REGISTRY_IO_FAILED;
        return ERR_SUCCESS;
    });
}

uint32_t reg_enum_key(reg_key key, uint32_t index, std::string& name) {
    return look_up_key(key, [&](int64_t id) {
        uint32_t users_rc;
        if (auto users = users_subkeys(id, users_rc)) {
            if (users_rc) return users_rc;
            if (index >= users->size()) return ERR_NO_MORE_ITEMS;
            name = (*users)[index];
            return ERR_SUCCESS;
        }
        // Folded names are unique under one parent: the next subkey after the
        // cursor is the first name above the last one returned.
        auto cur = g_key_cursors.find(key);
        bool follow = index > 0 && cur != g_key_cursors.end() && cur->second.next == index;
        Stmt s(g_db, follow ? "SELECT name, lname FROM reg_keys WHERE parent = ? AND lname > ? ORDER BY lname LIMIT 1"
                            : "SELECT name, lname FROM reg_keys WHERE parent = ? ORDER BY lname LIMIT 1 OFFSET ?");
        if (!s.ok()) return ERR_REGISTRY_IO_FAILED;
        s.bind(1, id);
        if (follow) s.bind(2, cur->second.lname);
        else s.bind(2, int64_t(index));
        int rc = s.step();
        if (rc == SQLITE_DONE) return ERR_NO_MORE_ITEMS;
        if (rc != SQLITE_ROW) return ERR_REGISTRY_IO_FAILED;
        name = s.col_text(0);
        g_key_cursors[key] = EnumCursor{index + 1, 0, s.col_text(1)};
        return ERR_SUCCESS;
    });
}

uint32_t reg_enum_value(reg_key key, uint32_t index, std::string& name, uint32_t* type,
                        std::vector<uint8_t>* data) {
    return look_up_key(key, [&](int64_t id) {
        auto cur = g_value_cursors.find(key);
        bool follow = index > 0 && cur != g_value_cursors.end() && cur->second.next == index;
        Stmt s(g_db, follow ? "SELECT name, type, data, id FROM reg_values WHERE key = ? AND id > ? ORDER BY id LIMIT 1"
                            : "SELECT name, type, data, id FROM reg_values WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
        if (!s.ok()) return ERR_REGISTRY_IO_FAILED;
        s.bind(1, id).bind(2, follow ? cur->second.id : int64_t(index));
        int rc = s.step();
        if (rc == SQLITE_DONE) return ERR_NO_MORE_ITEMS;
        if (rc != SQLITE_ROW) return ERR_REGISTRY_IO_FAILED;
        name = s.col_text(0);
        if (type) *type = uint32_t(s.col_int(1));
        if (data) *data = s.col_blob(2);
        g_value_cursors[key] = EnumCursor{index + 1, s.col_int(3), {}};
        return ERR_SUCCESS;
    });
}

uint32_t reg_query_info_key(reg_key key, RegKeyInfo& info) {
    return look_up_key(key, [&](int64_t id) {
        Stmt k(g_db, "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM reg_keys WHERE parent = ?");
        Stmt v(g_db,
               "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), coalesce(max(length(data)), 0)"
               " FROM reg_values WHERE key = ?");
        if (!k.ok() || !v.ok() || k.bind(1, id).step() != SQLITE_ROW || v.bind(1, id).step() != SQLITE_ROW)
            return ERR_REGISTRY_IO_FAILED;
        info.subkeys = uint32_t(k.col_int(0));
        info.max_subkey_len = uint32_t(k.col_int(1));
        info.values = uint32_t(v.col_int(0));
        info.max_value_name_len = uint32_t(v.col_int(1));
        info.max_value_len = uint32_t(v.col_int(2));
        uint32_t users_rc;
        if (auto users = users_subkeys(id, users_rc)) {
            if (users_rc) return users_rc;
            info.subkeys = uint32_t(users->size());
            info.max_subkey_len = 0;
            for (const auto& n : *users) info.max_subkey_len = std::max(info.max_subkey_len, uint32_t(n.size()));
        }
        return ERR_SUCCESS;
    });
}

RegWriteTransaction::RegWriteTransaction() {
    g_mu.lock();
    status_ = ensure_db();
    if (status_ == ERR_SUCCESS) {
        open_ = begin_txn(nested_);
        if (!open_) status_ = ERR_REGISTRY_IO_FAILED;
    }
}

RegWriteTransaction::~RegWriteTransaction() {
    if (open_) rollback_txn(nested_);
    g_mu.unlock();
}

uint32_t RegWriteTransaction::commit() {
    if (!open_) return status_ ? status_ : ERR_REGISTRY_IO_FAILED;
    if (!commit_txn(nested_)) return ERR_REGISTRY_IO_FAILED;
    open_ = false;
    return ERR_SUCCESS;
}

RegReadTransaction::RegReadTransaction() {
    g_mu.lock();
    open_ = ensure_db() == ERR_SUCCESS && sqlite3_get_autocommit(g_db) && exec("BEGIN");
}

RegReadTransaction::~RegReadTransaction() {
    if (open_) exec("COMMIT");
    g_mu.unlock();
}

std::vector<uint8_t> reg_sz_bytes(std::string_view text) {
    std::vector<uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

std::vector<uint8_t> reg_dword_bytes(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> reg_multi_sz_bytes(std::span<const std::string> texts) {
    std::vector<uint8_t> out;
    for (const auto& t : texts) {
        out.insert(out.end(), t.begin(), t.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

std::string reg_sz_text(std::span<const uint8_t> data) {
    std::string out;
    for (uint8_t b : data) {
        if (b == 0) break;
        out.push_back(char(b));
    }
    return out;
}

}  // namespace plat
