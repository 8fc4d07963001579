// Handlers of the file-system, execution and inventory requests. Each
// answers on its own connection, either with a reply (whose error is the
// thread's last error at that moment, so the order of logging and setting it
// matters) or by echoing the request changed in place.
#include "agent/srv_handlers.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "agent/agent_log.h"
#include "agent/agent_state.h"
#include "agent/config.h"
#include "agent/machine_id.h"
#include "agent/mp_run.h"
#include "agent/name_list.h"
#include "agent/request_loop.h"
#include "platform/error.h"
#include "platform/file.h"
#include "toollib/toollib.h"

namespace {

constexpr int MSG_STATUS_FAILED = 523;
constexpr int MSG_MKDIR_FAILED = 524;
constexpr int MSG_TEMP_FAILED = 528;
constexpr int MSG_LIST_INCOMPLETE = 851;
constexpr int MSG_RUN_REFUSED = 563;
constexpr int MSG_EMPTY = 770;
constexpr int OP_REMOVE = 1282, OP_STAT = 1283, OP_MKDIR = 1294, OP_NOTE = 1298, OP_CHMOD = 1299,
              OP_TEMP = 1304, OP_DIR_LIST = 1306, OP_SYSINFO = 1311, OP_MACHINE_ID = 1345, OP_OBJECT_ID = 1346;

int lit0(std::string_view text) { return log_literal(text, 256); }
int lit1(std::string_view text) { return log_literal(text, 257); }

// The run-time library's errno for the Win32 error a file call left, as the
// run-time library maps them.
int crt_error_from_last() {
    switch (plat::last_error()) {
    case plat::ERR_FILE_NOT_FOUND:
    case plat::ERR_PATH_NOT_FOUND:
    case plat::ERR_NO_MORE_FILES: return 2;                 // ENOENT
    case plat::ERR_TOO_MANY_OPEN_FILES: return 24;          // EMFILE
    case plat::ERR_ACCESS_DENIED:
    case plat::ERR_SHARING_VIOLATION:
    case plat::ERR_WRITE_PROTECT: return 13;                // EACCES
    case plat::ERR_INVALID_HANDLE: return 9;                // EBADF
    case plat::ERR_NOT_ENOUGH_MEMORY: return 12;            // ENOMEM
    case plat::ERR_NOT_SAME_DEVICE: return 18;              // EXDEV
    case plat::ERR_FILE_EXISTS:
    case plat::ERR_ALREADY_EXISTS: return 17;               // EEXIST
    case plat::ERR_DISK_FULL: return 28;                    // ENOSPC
    case plat::ERR_DIR_NOT_EMPTY: return 41;                // ENOTEMPTY
    case plat::ERR_FILENAME_EXCED_RANGE: return 38;         // ENAMETOOLONG
    default: return 22;                                     // EINVAL
    }
}

int echo(connection_record* c, request_record* r) { return sock_send_msg(c, r->message()) < 0 ? -1 : 0; }

// Waiting mode of request 23: 1 start only; -n wait at most n seconds;
// 0 wait without a bound.
int execute_mode(std::string_view mode) {
    if (mode == "ASYNC") return 1;
    if (mode.substr(0, 5) != "TIMED") return 0;
    auto eq = mode.find('=');
    if (eq == std::string_view::npos) return 0;
    std::string_view digits = mode.substr(eq + 1);
    long long v = 0;
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char ch : digits) {
        if (ch < '0' || ch > '9') break;
        v = std::min<long long>(v * 10 + (ch - '0'), INT_MAX / 2);
    }
    // A limit of 0 or below is no limit; it never turns into a start-only run.
    if (negative || v == 0) return 0;
    return -int(v);
}

// Six characters that no one can predict, from the kernel's generator.
bool random_suffix(std::string& out) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned n = sizeof alphabet - 1;
    out.clear();
    while (out.size() < 6) {
        uint8_t bytes[16];
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        for (ssize_t i = 0; i < got && out.size() < 6; ++i)
            if (bytes[i] < 256 / n * n) out += alphabet[bytes[i] % n];  // no bias
    }
    return true;
}

}  // namespace

std::string& srv_to_slashes(std::string& text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string& srv_add_slash(std::string& text) {
    if (!text.empty() && text.back() != '/' && text.back() != '\\') text += '/';
    return text;
}

int srv_list_entries(const std::string& directory, strvec& v) {
    std::string pattern = directory;
    srv_add_slash(pattern) += "*.*";
    mp_dir* dir = mp_opendir(pattern.c_str());
    while (dir) {
        std::string name;
        int is_dir = 0;
        uint32_t size = 0;
        mp_direntry(dir, &name, &is_dir, &size);
        std::string text = name + (is_dir ? std::string("=<DIR>") : "=" + std::to_string(size));
        if (strvec_split(text, v, " ") < 0) {
            mp_closedir(dir);
            return -1;
        }
        dir = mp_readdir(dir);
    }
    return 0;
}

int32_t srv_execute(connection_record* c, request_record* r) {
    int mode = execute_mode(r->path2());
    strvec args;
    if (strvec_split(r->name(), args, " ") < 0) {
        // The peer still gets its answer: a refusal, with the error of the split.
        log_error(int(plat::last_error()), MSG_RUN_REFUSED);
        sock_reply(c, 0, 0);
        return 0;
    }
    // Entry 0 is never passed to the program: the peer puts its name there.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    if (argv.empty()) argv.push_back(nullptr);
    argv.push_back(nullptr);
    std::string program(r->path());
    int result = mode < 0 ? mp_run_program_timed(program.c_str(), nullptr, argv.data(), -mode + SRV_TIMED_GRACE_SECONDS)
                          : mp_run_program(program.c_str(), nullptr, argv.data(), mode);
    plat::set_last_error(uint32_t(result));
    sock_reply(c, result >= 0 ? 1 : 0, 0);
    return 0;
}

int32_t srv_remove(connection_record* c, request_record* r) {
    std::string path(r->path());
    plat::set_writable(path, true);
    int ok = plat::remove_file(path) == 0 ? 1 : 0;
    if (!ok) log_op_failed(OP_REMOVE, crt_error_from_last(), lit0(path));
    else log_op_done(OP_REMOVE, lit0(path));
    sock_reply(c, ok, 0);
    return 0;
}

int32_t srv_chmod(connection_record* c, request_record* r) {
    std::string path(r->path());
    int ok = 0;
    plat::FileStat st;
    if (plat::file_stat(path, st) != 0) {
        log_op_failed(OP_CHMOD, crt_error_from_last(), lit0(path));
    } else {
        // Only the owner bits of mask and new bits count, and of those only
        // the write bit can change anything: it alone decides read-only.
        const uint32_t mode = uint32_t(r->mode());
        const uint32_t mask = mode & 0x1C0;
        const uint32_t bits = (mode >> 8) & 0x1C0;
        const uint32_t now = ((st.mode & ~mask) | bits) & 0xFFFF;
        if (plat::set_writable(path, (now & 0200) != 0) != 0) {
            log_op_failed(OP_CHMOD, crt_error_from_last(), lit0(path));
        } else {
            log_op_done(OP_CHMOD, lit0(path));
            ok = 1;
        }
    }
    sock_reply(c, ok, 0);
    return 0;
}

int32_t srv_log_message(connection_record* c, request_record* r) {
    log_file_op(OP_NOTE, lit0(r->path()), lit1(r->name()));
    sock_reply(c, 1, 0);
    return 0;
}

int32_t srv_stat(connection_record* c, request_record* r) {
    std::string path(r->path());
    log_file_op(OP_STAT, lit0(path), MSG_EMPTY);
    r->set_ok(1);
    plat::FileStat st;
    if (plat::file_stat(path, st) != 0) {
        int e = crt_error_from_last();
        r->set_error(e);
        log_error(e, MSG_STATUS_FAILED);
        r->set_ok(0);
    } else {
        // The wire fields are 32 bits: what does not fit saturates.
        r->set_size(int32_t(st.size32()));
        r->set_atime(int32_t(plat::saturate_time32(st.atime)));
        r->set_mtime(int32_t(plat::saturate_time32(st.mtime)));
        r->set_ctime(int32_t(plat::saturate_time32(st.ctime)));
        r->set_mode(int32_t(st.mode & 0xFFFF));
        log_op_done(OP_STAT, lit0(path));
    }
    echo(c, r);
    return r->ok() == 1 ? 0 : -1;
}

int32_t srv_ping(connection_record* c, request_record* r) {
    r->set_ok(1);
    return echo(c, r);
}

int32_t srv_temp_name(connection_record* c, request_record* r) {
    log_file_op(OP_TEMP, MSG_EMPTY, MSG_EMPTY);
    auto temp = tool_temp_dir();
    bool done = false;
    int e = 2;  // ENOENT: no TEMP directory to name a file in
    if (temp) {
        tool_mkdir_p(*temp);
        // The name must not exist yet; the file itself is the requester's to make.
        for (int attempt = 0; attempt < 100 && !done; ++attempt) {
            std::string suffix;
            if (!random_suffix(suffix)) {
                e = 5;  // EIO
                break;
            }
            std::string name = *temp + "/ft" + suffix;
            if (name.size() >= REQUEST_TEXT_SIZE) {
                e = 38;  // ENAMETOOLONG
                break;
            }
            if (!plat::path_exists(name)) {
                r->set_path2(name);
                done = true;
            } else {
                e = 17;  // EEXIST
            }
        }
    }
    if (done) {
        r->set_ok(1);
        log_op_done(OP_TEMP, lit0(r->path2()));
    } else {
        r->set_ok(0);
        r->set_error(e);
        log_error(e, MSG_TEMP_FAILED);
    }
    return echo(c, r);
}

int32_t srv_dir_list(connection_record* c, request_record* r) {
    if (r->path().empty()) r->set_path(std::string(r->path2()));
    log_file_op(OP_DIR_LIST, lit0(r->path()), MSG_EMPTY);
    srv_stat(c, r);
    if (r->ok() == 0) return -1;
    std::string dir(r->path());
    srv_to_slashes(dir);
    strvec entries;
    if (srv_list_entries(dir, entries) < 0) agent_log(1, MSG_LIST_INCOMPLETE);
    return cmd_send_name_list(c, &entries);
}

int32_t srv_mkdir(connection_record* c, request_record* r) {
    std::string path(r->path());
    log_file_op(OP_MKDIR, lit0(path), MSG_EMPTY);
    plat::FileStat st;
    if (plat::file_stat(path, st) == 0) {
        sock_reply(c, 1, 0);
        return 0;
    }
    int ok = 0;
    if (tool_mkdir_p(path) == 0) {
        log_op_done(OP_MKDIR, lit0(path));
        ok = 1;
    } else {
        log_error(crt_error_from_last(), MSG_MKDIR_FAILED);
    }
    sock_reply(c, ok, 0);
    return 0;
}

int32_t srv_system_info(connection_record* c, request_record*) {
    log_file_op(OP_SYSINFO, MSG_EMPTY, MSG_EMPTY);
    platform_info info;
    mp_platform_info(info);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) info.set_host_name(std::string_view(host, strnlen(host, sizeof host)));
    agent_state* st = agent_state_get();
    info.host_type = st ? st->host_type : 4;
    info.version_major = 4;
    info.version_minor = 9;
    log_sysinfo(info);

    // The platform part in host order, turned to the wire's order by the
    // host type's own rule (which leaves some words of some forms as they are).
    std::array<uint8_t, SYSINFO_SIZE> msg{};
    msg_header_put(msg, {int32_t(SYSINFO_SIZE), MSG_DATA_MORE, 1, 0, 0});
    const uint32_t words[] = {uint32_t(info.host_type),    uint32_t(info.version_major), uint32_t(info.version_minor),
                              info.coprocessor,            info.base_memory,             info.floppy_drives,
                              uint32_t(info.serial_ports), info.os_major,                info.os_minor,
                              info.total_physical,         info.available_physical,      info.total_virtual,
                              info.available_virtual};
    for (std::size_t i = 0; i < std::size(words); ++i) put_host32(msg, MSG_HEADER_SIZE + 4 * i, int32_t(words[i]));
    std::copy(info.reserved.begin(), info.reserved.end(), msg.begin() + MSG_HEADER_SIZE + 52);
    std::copy(info.host_name.begin(), info.host_name.end(), msg.begin() + OFF_SYSINFO_HOST_NAME);
    sock_sysinfo_order(std::span<uint8_t, SYSINFO_PLATFORM_SIZE>(msg.data() + MSG_HEADER_SIZE, SYSINFO_PLATFORM_SIZE), 1);
    int sent = sock_send_msg(c, msg);
    log_op_done(OP_SYSINFO, MSG_EMPTY);
    return sent < 0 ? -1 : 0;
}

int32_t srv_get_machine_id(connection_record* c, request_record* r) {
    std::string id;
    config_record* cfg = config_get();
    std::string text;
    if (!cfg || mid_read_file(cfg, id) != 0) text = "<unknown>";
    else if (mid_verify(id) != 0) text = "<corrupt machine ID>";
    else text = id.substr(0, MID_LENGTH);
    r->set_name(text);
    r->set_ok(1);
    r->set_error(0);
    int result = echo(c, r);
    if (result != 0) log_op_failed(OP_MACHINE_ID, result, lit0(r->name()));
    else log_op_done(OP_MACHINE_ID, lit0(r->name()));
    return result;
}

int32_t srv_set_client_object_id(connection_record* c, request_record* r) {
    const std::string id(r->path());
    int result = 0;
    r->set_ok(1);
    config_record* cfg = config_get();
    // Refused before anything is written, so that ok 0 always means nothing
    // changed: longer than the configuration keeps; holding a line end (which
    // would add lines of the peer's choosing to the file); holding '{' or '}'
    // (read back, they would expand as references to other keys); or with
    // blanks at either end (read back trimmed, never the value stored).
    auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    if (!cfg || id.size() > SRV_OBJECT_ID_MAX || id.find_first_of("\r\n{}") != std::string::npos ||
        (!id.empty() && (blank(id.front()) || blank(id.back())))) {
        result = -1;
    } else {
        std::lock_guard lock(cfg_file_mutex());
        const std::string platform_key = "NTClientObjectID";
        // Both keys in one replacement of the file: both change or neither.
        cfg_set_keys(cfg->cfg_path, cfg->section, {{platform_key, id}, {"ClientObjectID", id}});
        std::string a, b;
        cfg_get_key(cfg->cfg_path, cfg->section, platform_key, a);
        cfg_get_key(cfg->cfg_path, cfg->section, "ClientObjectID", b);
        if (a != id || b != id) result = -1;
        else cfg->ClientObjectID = id;
    }
    if (result != 0) r->set_ok(0);
    r->set_error(result);
    if (echo(c, r) != 0) result = -1;
    if (result != 0) log_op_failed(OP_OBJECT_ID, result, lit0(id));
    else log_op_done(OP_OBJECT_ID, lit0(id));
    return result;
}
